/*
 * Reduces an address, from a socket or from text, to the pair of strings that limits count by.
 * Both entry points end in keyOfIPv4 or keyOfIPv6, which zero the host part and print what
 * remains, so equal clients give equal strings. IPv4-mapped IPv6 addresses are unwrapped first, so
 * a client gets the same key over either kind of socket.
 */
#include "base/client_key.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

namespace vq {

namespace {

// A test build told so (VQ_LOOPBACK_IPV6) keys the loopback address 127.A.B.C as the IPv6
// fd00:0:A:BC::/64, so that the /64s of one /56 or /48 can be made from loopback, which has
// one IPv6 address only.
bool loopbackAsIPv6() {
#ifdef VQ_CRASH_POINTS
    static const bool on = [] {
        const char* value = std::getenv("VQ_LOOPBACK_IPV6");
        return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
    }();
    return on;
#else
    return false;
#endif
}

std::string text(int family, const void* address) {
    char out[INET6_ADDRSTRLEN] = "";
    inet_ntop(family, address, out, sizeof out);
    return out;
}

// Clears the address in two steps, first to the /64 and then on to the /48: 2001:db8:1:2:3::4
// gives "2001:db8:1:2::/64" and "2001:db8:1::/48".
ClientKey keyOfIPv6(in6_addr address) {
    in6_addr network = address;
    std::memset(network.s6_addr + 8, 0, 8);
    ClientKey key{text(AF_INET6, &network) + "/64", ""};
    std::memset(network.s6_addr + 6, 0, 2);
    key.network = text(AF_INET6, &network) + "/48";
    return key;
}

ClientKey keyOfIPv4(in_addr address) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    if (bytes[0] == 127 && loopbackAsIPv6()) {
        in6_addr mapped{};
        mapped.s6_addr[0] = 0xfd;
        mapped.s6_addr[5] = bytes[1];
        mapped.s6_addr[6] = bytes[2];
        mapped.s6_addr[7] = bytes[3];
        return keyOfIPv6(mapped);
    }
    in_addr network = address;
    // The address is in network byte order, so byte 3 is the last octet on any host.
    reinterpret_cast<unsigned char*>(&network)[3] = 0;
    return {text(AF_INET, &address), text(AF_INET, &network) + "/24"};
}

ClientKey keyOf(const in6_addr& address) {
    if (!IN6_IS_ADDR_V4MAPPED(&address)) return keyOfIPv6(address);
    in_addr v4{};
    std::memcpy(&v4, address.s6_addr + 12, 4);
    return keyOfIPv4(v4);
}

}  // namespace

ClientKey ClientKeyOf(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) {
        return keyOfIPv4(reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr);
    }
    // Every family but AF_INET is read as a sockaddr_in6, so only these two may be passed.
    return keyOf(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr);
}

std::optional<ClientKey> ParseClientKey(std::string_view address) {
    const auto zone = address.find('%');
    const std::string bare(address.substr(0, zone));
    in_addr v4{};
    if (zone == std::string_view::npos && inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
        return keyOfIPv4(v4);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return std::nullopt;
    return keyOf(v6);
}

}  // namespace vq
