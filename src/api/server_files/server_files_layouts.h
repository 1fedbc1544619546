// Wire layouts of the records the server file and configuration file commands send: two paths,
// the head of a file block and the head of a configuration entry.
#pragma once

#include <cstddef>

#include "api/road/layout.h"
#include "proto/layouts.h"
#include "quirn/tov_server_files.h"

namespace quirn::api {

// PathPair: caller form 1040 bytes, wire form 520 bytes.
inline constexpr Member kPathPairMembers[] = {
    QUIRN_TEXT(PathPair, Source, proto::PathPairWire::source),
    QUIRN_TEXT(PathPair, Target, proto::PathPairWire::target),
};
inline constexpr Layout kPathPair{kPathPairMembers, sizeof(PathPair), proto::PathPairWire::layout};

// FileBlock's fixed part: the path, the two server values and the length. A write sends it
// as the 272-byte head of its block; a read sends it in a 332-byte block whose rest is zero.
inline constexpr Member kFileBlockMembers[] = {
    QUIRN_TEXT(FileBlock, Path, proto::FileBlockWire::path),
    QUIRN_U32(FileBlock, Arg1, proto::FileBlockWire::offset),
    QUIRN_U32(FileBlock, Arg2, proto::FileBlockWire::mode),
    QUIRN_U32(FileBlock, Length, proto::FileBlockWire::length),
};
inline constexpr Layout kFileBlockHead{kFileBlockMembers, sizeof(FileBlock),
                                       proto::FileBlockWire::layout};
inline constexpr Layout kFileBlockRead{kFileBlockMembers, sizeof(FileBlock),
                                       proto::FileBlockWire::asRead};

// IniEntry's fixed part: file, section, key and the value's field size. A write puts the value
// behind it in a field of Length bytes and a zero word; a read sends 4 bytes there instead.
inline constexpr Member kIniEntryMembers[] = {
    QUIRN_TEXT(IniEntry, File, proto::IniEntryWire::file),
    QUIRN_TEXT(IniEntry, Section, proto::IniEntryWire::section),
    QUIRN_TEXT(IniEntry, Key, proto::IniEntryWire::key),
    QUIRN_U32(IniEntry, Length, proto::IniEntryWire::length),
};
inline constexpr Layout kIniEntryHead{kIniEntryMembers, sizeof(IniEntry),
                                      proto::IniEntryWire::layout};

}  // namespace quirn::api
