/*
 * Reads CBOR in two passes. The first steps through the bytes with libcbor's streaming decoder,
 * refuses what must not reach the allocating one and learns the item's exact length. Then
 * cbor_load builds the tree from that many bytes, and an Item owns it. The accessors walk the tree
 * through borrowed pointers and answer null, nullopt or zero on a type mismatch, so calls can be
 * chained without checks between them, as in Bytes(Get(map, key)).
 */
#include "webauthn/cbor.hpp"

#include <cbor.h>

#include <limits>
#include <vector>

namespace vq::webauthn::cbor {
namespace {

// Attestation objects nest four levels at most (map, statement, certificate list, bytes).
constexpr size_t kMaxDepth = 16;

// What one step of libcbor's streaming decoder met.
struct Head {
    // Scalar is the default because the remaining callbacks stay empty and leave the Head as it
    // was. Definite strings count as scalars too, since the decoder takes their head and payload
    // in one step.
    enum Kind { Scalar, Array, Map, Tag, Indefinite } kind = Scalar;
    uint64_t count = 0;
};

Head& HeadOf(void* context) {
    return *static_cast<Head*>(context);
}

cbor_callbacks HeadCallbacks() {
    cbor_callbacks c = cbor_empty_callbacks;
    c.array_start = [](void* ctx, size_t n) { HeadOf(ctx) = {Head::Array, n}; };
    c.map_start = [](void* ctx, size_t n) { HeadOf(ctx) = {Head::Map, n}; };
    // CTAP2's canonical CBOR has no tags; a chain of them would also nest without bound.
    c.tag = [](void* ctx, uint64_t) { HeadOf(ctx) = {Head::Tag, 0}; };
    auto indefinite = [](void* ctx) { HeadOf(ctx) = {Head::Indefinite, 0}; };
    c.indef_array_start = indefinite;
    c.indef_map_start = indefinite;
    c.byte_string_start = indefinite;
    c.string_start = indefinite;
    // A break byte with no indefinite item around it lands here as well, so a stray one is
    // refused.
    c.indef_break = indefinite;
    return c;
}

const cbor_callbacks kHeadCallbacks = HeadCallbacks();

// The length of the well-formed item at the start of `data`. Every element needs at least one
// byte, so a count larger than the bytes left is malformed and is refused here: libcbor would
// otherwise allocate room for it first.
Result<size_t> Scan(std::string_view data) {
    auto bytes = reinterpret_cast<cbor_data>(data.data());
    std::vector<uint64_t> open;  // elements still to come in each open array or map
    size_t pos = 0;
    for (;;) {
        // A fresh Head for each step, or a scalar would inherit the kind of the container before
        // it.
        Head head;
        auto r = cbor_stream_decode(bytes + pos, data.size() - pos, &kHeadCallbacks, &head);
        if (r.status == CBOR_DECODER_NEDATA) return Fail("CBOR data is truncated");
        if (r.status != CBOR_DECODER_FINISHED || r.read == 0) return Fail("malformed CBOR data");
        pos += r.read;
        if (head.kind == Head::Indefinite) return Fail("indefinite-length CBOR is not allowed");
        if (head.kind == Head::Tag) return Fail("CBOR tags are not allowed");
        uint64_t left = data.size() - pos;
        // Compared before doubling: a map count of 2^63 would wrap to 0 elements and pass as an
        // empty map.
        if (head.kind == Head::Map && head.count > left / 2) return Fail("CBOR data is truncated");
        uint64_t elements = head.kind == Head::Map ? head.count * 2 : head.count;
        if (head.kind != Head::Scalar && elements > 0) {
            if (elements > left) return Fail("CBOR data is truncated");
            if (open.size() >= kMaxDepth) return Fail("CBOR data is nested too deeply");
            open.push_back(elements);
            continue;
        }
        // A complete item, which may complete the containers around it.
        while (!open.empty() && --open.back() == 0) open.pop_back();
        if (open.empty()) return pos;
    }
}

bool TextEquals(const cbor_item_t* item, std::string_view key) {
    if (!cbor_isa_string(item) || !cbor_string_is_definite(item)) return false;
    size_t n = cbor_string_length(item);
    return n == key.size() &&
           (n == 0 ||
            std::string_view(reinterpret_cast<const char*>(cbor_string_handle(item)), n) == key);
}

}  // namespace

void ItemDeleter::operator()(cbor_item_t* item) const {
    cbor_decref(&item);
}

Result<Item> DecodePrefix(std::string_view data, size_t& used) {
    used = TRY(Scan(data));
    cbor_load_result result{};
    // cbor_load sees exactly the scanned bytes, and Item owns the tree before the checks below, so
    // a failed check frees it.
    Item item(cbor_load(reinterpret_cast<cbor_data>(data.data()), used, &result));
    if (!item || result.error.code != CBOR_ERR_NONE || result.read != used) {
        return Fail("malformed CBOR data");
    }
    return item;
}

Result<Item> Decode(std::string_view data) {
    size_t used = 0;
    auto item = TRY(DecodePrefix(data, used));
    if (used != data.size()) return Fail("unexpected bytes after the CBOR data");
    return item;
}

bool IsMap(const cbor_item_t* item) {
    return item != nullptr && cbor_isa_map(item) && cbor_map_is_definite(item);
}

size_t MapSize(const cbor_item_t* map) {
    return IsMap(map) ? cbor_map_size(map) : 0;
}

// Keys are tried in order, so the first of two equal keys wins. The returned value is borrowed
// from the map and must not outlive the Item that owns it.
const cbor_item_t* Get(const cbor_item_t* map, std::string_view key) {
    if (!IsMap(map)) return nullptr;
    auto pairs = cbor_map_handle(map);
    for (size_t i = 0; i < cbor_map_size(map); ++i) {
        if (TextEquals(pairs[i].key, key)) return pairs[i].value;
    }
    return nullptr;
}

const cbor_item_t* Get(const cbor_item_t* map, int64_t key) {
    if (!IsMap(map)) return nullptr;
    auto pairs = cbor_map_handle(map);
    for (size_t i = 0; i < cbor_map_size(map); ++i) {
        // A key that is no integer yields nullopt, which equals no int64_t.
        if (Int(pairs[i].key) == key) return pairs[i].value;
    }
    return nullptr;
}

std::optional<int64_t> Int(const cbor_item_t* item) {
    if (item == nullptr || !cbor_is_int(item)) return std::nullopt;
    uint64_t n = cbor_get_int(item);
    // CBOR keeps a negative integer as n with the value -1 - n, so a stored 6 means -7. With n
    // capped at INT64_MAX the lowest result is INT64_MIN and nothing overflows.
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    auto value = static_cast<int64_t>(n);
    return cbor_isa_uint(item) ? value : -1 - value;
}

std::optional<std::string> Bytes(const cbor_item_t* item) {
    if (item == nullptr || !cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) {
        return std::nullopt;
    }
    size_t n = cbor_bytestring_length(item);
    if (n == 0) return std::string();
    return std::string(reinterpret_cast<const char*>(cbor_bytestring_handle(item)), n);
}

std::optional<std::string> Text(const cbor_item_t* item) {
    if (item == nullptr || !cbor_isa_string(item) || !cbor_string_is_definite(item)) {
        return std::nullopt;
    }
    size_t n = cbor_string_length(item);
    if (n == 0) return std::string();
    return std::string(reinterpret_cast<const char*>(cbor_string_handle(item)), n);
}

std::optional<std::vector<std::string>> BytesArray(const cbor_item_t* item) {
    if (item == nullptr || !cbor_isa_array(item) || !cbor_array_is_definite(item)) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    auto elements = cbor_array_handle(item);
    for (size_t i = 0; i < cbor_array_size(item); ++i) {
        auto bytes = Bytes(elements[i]);
        // One element of another type refuses the whole array; an empty array gives an empty
        // vector, not nullopt.
        if (!bytes) return std::nullopt;
        out.push_back(std::move(*bytes));
    }
    return out;
}

}  // namespace vq::webauthn::cbor
