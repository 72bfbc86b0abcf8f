// The machine's local IPv4 addresses, from its network interfaces: the one place castdeck finds them.
#pragma once

#include <string>
#include <vector>

class QComboBox;

// Dotted addresses of the interfaces, each once: those other machines can reach first, in the
// interfaces' order, then the loopback ones (127.0.0.0/8 or a loopback interface). Empty when the
// interfaces cannot be read.
std::vector<std::string> LocalIPv4Addresses();
// Fills a pick list with them and selects the first (none when there is none).
void FillHostList(QComboBox* list);
