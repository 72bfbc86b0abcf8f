// The open-file filters for pictures, shared by the sources page and the logo page: the same picture
// types either way, with the patterns as typed on Linux.
#pragma once

#include <QStringList>

inline const QStringList kPictureFilters = {
    "All (*.jpg *.jpeg *.bmp *.ico *.emf *.wmf *.png *.tif *.tiff *.gif)",
    "JPEG Image File (*.jpg)",
    "JPEG Image File (*.jpeg)",
    "Bitmaps (*.bmp)",
    "Icons (*.ico)",
    "Enhanced Metafiles (*.emf)",
    "Metafiles (*.wmf)",
    "PNG Image Files (*.png)",
    "TIFF Image files (*.tif *.tiff)",
    "GIF Image files (*.gif)",
};
