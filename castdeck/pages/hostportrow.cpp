/*
 * Puts the caller's host and port widgets on one line with two labels made here, and returns that
 * line so the caller can walk its items, as TNetFrm does for fonts.
 */
#include "hostportrow.h"

#include "numberbox.h"

#include <QBoxLayout>
#include <QLabel>

QHBoxLayout* AddHostPortRow(QBoxLayout* into, QWidget* parent, const char* scheme, QWidget* host, TNumberBox* port)
{
    auto* line = new QHBoxLayout;
    auto* label1 = new QLabel(QString::fromLatin1(scheme), parent);
    label1->setObjectName("Label1");
    auto* label2 = new QLabel(":", parent);
    label2->setObjectName("Label2");
    line->addWidget(label1);
    line->addWidget(host);
    line->addWidget(label2);
    line->addWidget(port);
    line->addStretch();
    into->addLayout(line);
    return line;
}
