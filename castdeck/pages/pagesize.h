// Every wizard page is a frame of one size, placed by the main window under its banner.
#pragma once

#include <QFrame>

constexpr int kPageWidth = 634;
constexpr int kPageHeight = 336;

inline void SizePage(QFrame* page) { page->resize(kPageWidth, kPageHeight); }
