// The player's assets, embedded into the plug-in when it is built.
#pragma once

#include <cstddef>
#include <cstdint>

enum PlayerResourceId {
    kPageTemplate = 1,  // the page, with its three placeholders
    kPageScript = 2,    // the script the page loads; it writes the player into the page
    kDefaultPicture = 3,
    kPlayerMovie = 4,   // the player document the page shows in its frame
};
constexpr int kPlayerResourceCount = 4;

struct PlayerResource {
    const uint8_t* data;  // null when the asset is missing
    size_t size;
};

// The module's resource table, indexed by id - 1.
struct PlayerResourceTable {
    PlayerResource items[kPlayerResourceCount];
};

// The table of this plug-in's own embedded assets.
const PlayerResourceTable* EmbeddedPlayerResources();
