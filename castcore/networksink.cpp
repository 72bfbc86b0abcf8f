/*
 * Holds the sink base's out-of-line defaults; CNetwork deletes its sink through this virtual
 * destructor.
 */
#include "networksink.h"

CNetworkSink::CNetworkSink() = default;

CNetworkSink::~CNetworkSink() = default;
