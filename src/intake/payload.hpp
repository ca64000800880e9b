// Decoding of a payload into records, shared by both receivers: a payload is
// a JSON list of objects (null elements give empty records), null, or one
// object, and is used whole or not at all. The ident of a record is the value
// under the key "ident", compared as exact bytes.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "json/document.hpp"
#include "json/value.hpp"

namespace intake {

// A record is an object value. Records view their RecordList's memory, and
// so does a copy of one: use them only while the list lives.
using Record = json::Value;

// The records of one payload, in payload order. Owns everything they view.
class RecordList {
public:
    using const_iterator = std::vector<Record>::const_iterator;

    RecordList() = default;
    RecordList(RecordList&&) noexcept = default;
    RecordList& operator=(RecordList&&) noexcept = default;

    std::size_t size() const noexcept { return records_.size(); }
    bool empty() const noexcept { return records_.empty(); }
    const Record& operator[](std::size_t i) const noexcept { return records_[i]; }
    const_iterator begin() const noexcept { return records_.begin(); }
    const_iterator end() const noexcept { return records_.end(); }

private:
    friend common::Result<RecordList> decodePayload(std::string_view payload);

    json::Document document_;
    std::vector<Record> records_;
};

// The payload read first as a list of records and, when that fails, as one
// record; fails with the second reading's message (a syntax message, or
// "json: cannot unmarshal <kind> into a record", or for a number too large
// "json: cannot unmarshal number <literal> into a number").
[[nodiscard]] common::Result<RecordList> decodePayload(std::string_view payload);

// The value under the key "ident", or nullptr when the record has none.
const json::Value* findIdent(const Record& r);

}  // namespace intake
