// What tells one file from every other, across reboots and remounts: its
// inode number with its birth time (which no one can set), or, where the
// file system keeps none, with the file system's own id (from its UUID on
// ext4 and btrfs) and the inode's generation where the file system has one
// (a number each new inode draws afresh, so that a file made at a freed
// inode number is not taken for the one that had it). Not the device
// number, which another loop device, a renumbered device-mapper minor or a
// reboot may change.
#pragma once

#include <string>

namespace platform {

// The identity of the open file fd as text; empty (errno set) if it cannot be had.
std::string fileid(int fd);

} // namespace platform
