// The machine's local IPv4 addresses, as the resolver gives them for the machine's host name.
#pragma once

#include <string>
#include <vector>

class QComboBox;

// Dotted addresses in the resolver's order, each once; empty when the name or its addresses
// cannot be found.
std::vector<std::string> LocalIPv4Addresses();
// Fills a pick list with them and selects the first (none when there is none).
void FillHostList(QComboBox* list);
