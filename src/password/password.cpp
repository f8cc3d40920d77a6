#include "password/password.hpp"

#include <argon2.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/mman.h>

#include <limits>
#include <mutex>
#include <optional>
#include <semaphore>
#include <vector>

#include "base/base64.hpp"

namespace vq::password {

const Error errInvalidHash("invalid argon2 hash");

namespace {

constexpr uint32_t kVersion = ARGON2_VERSION_13;  // 19
constexpr uint32_t kMemory = 64 * 1024;           // KiB
constexpr uint32_t kTime = 3;
constexpr uint8_t kParallelism = 4;
constexpr size_t kSaltLength = 16;
constexpr uint32_t kKeyLength = 32;

// Two derivations at a time in the whole process; a waiting caller waits however long it
// takes, since a half-done sign-in cannot be cancelled cheaply anyway.
std::counting_semaphore<2> hashSlots(2);

std::mutex hookMu;
std::function<void()> derivationHook;

class SlotHold {
public:
    SlotHold() { hashSlots.acquire(); }
    ~SlotHold() { hashSlots.release(); }
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;
};

// The derivation's memory (64 MiB for a stored hash) comes in huge pages where the kernel
// offers them on request: the 16,384 page faults of a freshly mapped block cost about as much
// as the derivation itself, and a sign-in took twice the CPU for them.
int allocateBlocks(uint8_t** memory, size_t bytes) {
    void* block =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        *memory = nullptr;  // the library reports a memory allocation error
        return -1;
    }
    ::madvise(block, bytes, MADV_HUGEPAGE);  // advice only: without it, ordinary pages
    *memory = static_cast<uint8_t*>(block);
    return 0;
}

void freeBlocks(uint8_t* memory, size_t bytes) {
    ::munmap(memory, bytes);
}

// A decimal number after `prefix` at the front of `text`, which is advanced past it.
// `Signed` numbers may carry a sign; the number must fit in [min, max].
std::optional<int64_t> scanNumber(std::string_view& text, std::string_view prefix, bool isSigned,
                                  int64_t min, int64_t max) {
    if (!text.starts_with(prefix)) return std::nullopt;
    text.remove_prefix(prefix.size());
    bool negative = false;
    if (isSigned && !text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    size_t digits = 0;
    uint64_t value = 0;
    constexpr uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + 1;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        value = value * 10 + uint64_t(text[digits] - '0');
        if (value > limit) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    text.remove_prefix(digits);
    if (!negative && value == limit) return std::nullopt;
    int64_t number = negative ? int64_t(0 - value) : int64_t(value);
    if (number < min || number > max) return std::nullopt;
    return number;
}

std::vector<std::string_view> splitDollar(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (;;) {
        size_t at = text.find('$');
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

// Reads every byte of both keys whatever the first difference, so the time taken says
// nothing about how much of a guess was right.
bool equalConstantTime(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    volatile uint8_t gathered = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        gathered = gathered | uint8_t(uint8_t(a[i]) ^ uint8_t(b[i]));
    }
    return gathered == 0;
}

constexpr std::string_view kDummyInput = "timing-only-dummy-secret";

const std::string& dummyHash() {
    static std::once_flag once;
    static std::string hash;
    std::call_once(once, [] {
        auto made = HashPassword(kDummyInput);
        if (made) hash = std::move(*made);
    });
    return hash;
}

}  // namespace

Result<std::string> idKey(std::string_view password, std::string_view salt, uint32_t time,
                          uint32_t memory, uint8_t parallelism, uint32_t keyLength) {
    std::string key(keyLength, '\0');
    SlotHold slot;
    std::function<void()> hook;
    {
        std::lock_guard lock(hookMu);
        hook = derivationHook;
    }
    if (hook) hook();
    // What argon2id_hash_raw does, with the memory from allocateBlocks.
    if (password.size() > ARGON2_MAX_PWD_LENGTH) {
        return Fail("argon2: {}", argon2_error_message(ARGON2_PWD_TOO_LONG));
    }
    if (salt.size() > ARGON2_MAX_SALT_LENGTH) {
        return Fail("argon2: {}", argon2_error_message(ARGON2_SALT_TOO_LONG));
    }
    argon2_context context{};
    context.out = reinterpret_cast<uint8_t*>(key.data());
    context.outlen = static_cast<uint32_t>(key.size());
    // Only read: the library writes the password only when asked to clear it.
    context.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
    context.pwdlen = static_cast<uint32_t>(password.size());
    context.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt.data()));
    context.saltlen = static_cast<uint32_t>(salt.size());
    context.t_cost = time;
    context.m_cost = memory;
    context.lanes = parallelism;
    context.threads = parallelism;
    context.version = kVersion;
    context.allocate_cbk = allocateBlocks;
    context.free_cbk = freeBlocks;
    int rc = argon2_ctx(&context, Argon2_id);
    if (rc != ARGON2_OK) return Fail("argon2: {}", argon2_error_message(rc));
    return key;
}

Result<std::string> HashPassword(std::string_view password) {
    unsigned char salt[kSaltLength];
    if (RAND_bytes(salt, sizeof salt) != 1) {
        const char* reason = ERR_reason_error_string(ERR_get_error());
        return Fail("random source: {}", reason ? reason : "failed");
    }
    std::string_view saltText(reinterpret_cast<const char*>(salt), sizeof salt);
    auto key = TRY(idKey(password, saltText, kTime, kMemory, kParallelism, kKeyLength));
    using base64::Alphabet, base64::Padding;
    return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", kVersion, kMemory, kTime,
                       kParallelism, base64::Encode(saltText, Alphabet::Standard, Padding::Raw),
                       base64::Encode(key, Alphabet::Standard, Padding::Raw));
}

Result<bool> VerifyPassword(std::string_view hash, std::string_view password) {
    auto pieces = splitDollar(hash);
    if (pieces.size() != 6 || !pieces[0].empty() || pieces[1] != "argon2id") {
        return Fail(errInvalidHash);
    }

    auto versionText = pieces[2];
    auto version = scanNumber(versionText, "v=", true, std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max());
    if (!version) return Fail(errInvalidHash);
    if (*version != kVersion) {
        return Fail(Error::Wrapped(
            fmt::format("{}: unsupported version {}", errInvalidHash, *version), errInvalidHash));
    }

    constexpr int64_t max32 = std::numeric_limits<uint32_t>::max();
    auto costs = pieces[3];
    auto memory = scanNumber(costs, "m=", false, 0, max32);
    auto time = memory ? scanNumber(costs, ",t=", false, 0, max32) : std::nullopt;
    auto parallelism = time ? scanNumber(costs, ",p=", false, 0, 255) : std::nullopt;
    if (!parallelism) return Fail(errInvalidHash);

    using base64::Alphabet, base64::Padding;
    auto salt = base64::Decode(pieces[4], Alphabet::Standard, Padding::Raw);
    auto key = base64::Decode(pieces[5], Alphabet::Standard, Padding::Raw);
    if (!salt || !key) return Fail(errInvalidHash);

    // Costs or lengths the library refuses (the system never writes such texts) can match
    // nothing; they are reported like any other unusable text.
    auto derived = idKey(password, *salt, uint32_t(*time), uint32_t(*memory), uint8_t(*parallelism),
                         uint32_t(key->size()));
    if (!derived) {
        auto message = fmt::format("{}: {}", errInvalidHash, derived.error());
        return Fail(Error::Wrapped(std::move(message), errInvalidHash));
    }
    return equalConstantTime(*derived, *key);
}

void VerifyDummyPassword(std::string_view password) {
    (void)VerifyPassword(dummyHash(), password);
}

namespace testing {
void SetDerivationHook(std::function<void()> hook) {
    std::lock_guard lock(hookMu);
    derivationHook = std::move(hook);
}
}  // namespace testing

}  // namespace vq::password
