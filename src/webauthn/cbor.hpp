// CBOR decoding for the relying party: libcbor behind a guard that admits only small,
// well-formed, definite-length items, and accessors that never trust an item's type.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

struct cbor_item_t;

namespace vq::webauthn::cbor {

struct ItemDeleter {
    void operator()(cbor_item_t* item) const;
};
using Item = std::unique_ptr<cbor_item_t, ItemDeleter>;

// Decodes the one CBOR item at the start of `data`; `used` gets its length in bytes.
// Indefinite lengths, nesting deeper than a few levels and lengths the input cannot hold are
// refused before libcbor allocates anything for them.
Result<Item> DecodePrefix(std::string_view data, size_t& used);
// As DecodePrefix, with no bytes allowed after the item.
Result<Item> Decode(std::string_view data);

bool IsMap(const cbor_item_t* item);
// The value under a text key or an integer key of a map; null when absent or not a map.
const cbor_item_t* Get(const cbor_item_t* map, std::string_view key);
const cbor_item_t* Get(const cbor_item_t* map, int64_t key);
size_t MapSize(const cbor_item_t* map);

std::optional<int64_t> Int(const cbor_item_t* item);
std::optional<std::string> Bytes(const cbor_item_t* item);
std::optional<std::string> Text(const cbor_item_t* item);
// The byte strings of an array; nullopt when it is no array or holds anything else.
std::optional<std::vector<std::string>> BytesArray(const cbor_item_t* item);

}  // namespace vq::webauthn::cbor
