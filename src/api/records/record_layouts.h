// Wire layouts of the heads of the record requests that quirnd reads member by member: the
// variable parts (texts, keywords) follow each head on the wire.
#pragma once

#include <cstddef>

#include "api/road/layout.h"
#include "api/road/shared_layouts.h"
#include "proto/layouts.h"
#include "quirn/tov_records.h"

namespace quirn::api {

// XmlFieldRequest block 1: the handle, the read options, and filler up to 72 bytes.
inline constexpr Member kXmlFieldMembers[] = {
    QUIRN_NESTED(XmlFieldRequest, RecordSet, proto::XmlFieldWire::set, kRecordSetHandle),
    QUIRN_NESTED(XmlFieldRequest, Params, proto::XmlFieldWire::params, kReadParams),
};
inline constexpr Layout kXmlField{kXmlFieldMembers, offsetof(XmlFieldRequest, szText1),
                                  proto::XmlFieldWire::layout};

// MarkRequest block 1 without its keywords, which follow at 44 in a field of nWordsLen bytes.
inline constexpr Member kMarkHeadMembers[] = {
    QUIRN_U32(MarkRequest, nTextLen, proto::MarkHeadWire::textLen),
    QUIRN_TEXT(MarkRequest, szMark1, proto::MarkHeadWire::mark1),
    QUIRN_TEXT(MarkRequest, szMark2, proto::MarkHeadWire::mark2),
    QUIRN_U32(MarkRequest, nWordsLen, proto::MarkHeadWire::wordsLen),
};
inline constexpr Layout kMarkHead{kMarkHeadMembers, offsetof(MarkRequest, szKeyWords),
                                  proto::MarkHeadWire::layout};

// RecordText on the wire: the table name and the capacity, then the text in a field of nLen
// bytes and a 4-byte trailer.
inline constexpr Member kRecordTextHeadMembers[] = {
    QUIRN_TEXT(RecordText, szTable, proto::RecordTextHeadWire::table),
    QUIRN_U32(RecordText, nLen, proto::RecordTextHeadWire::length),
};
inline constexpr Layout kRecordTextHead{kRecordTextHeadMembers, offsetof(RecordText, szText),
                                        proto::RecordTextHeadWire::layout};

}  // namespace quirn::api
