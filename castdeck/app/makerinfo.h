// The maker's notice (page 0's description) and the web page the banner opens.
#pragma once

constexpr const char* kMakerNotice = "Copyright (c) Norvane. Live video encoding for the desktop.";
constexpr const char* kMakerUrl = "https://www.norvane.example/castdeck";
constexpr const char* kProgramCaption = "Castdeck 4.0";
