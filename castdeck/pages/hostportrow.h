// The line that says where a stream goes, shared by the pull, push and network pages:
// scheme label, host control, ":" and the port box, packed to the left.
#pragma once

class QBoxLayout;
class QHBoxLayout;
class QWidget;
class TNumberBox;

// Makes the two labels ("Label1" with the scheme, "Label2" with the colon) as children of parent,
// lines them up with host and port, and adds the line to into.
QHBoxLayout* AddHostPortRow(QBoxLayout* into, QWidget* parent, const char* scheme, QWidget* host, TNumberBox* port);
