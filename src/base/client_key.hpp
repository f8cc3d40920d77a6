// Who a client is when scarce things are shared out: worked out once, from the peer's address
// or from the address a trusted proxy names, and carried with the request's context to every
// limit that charges it.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace vq {

// A client by its IPv4 address or its IPv6 /64, which one subscriber usually holds whole, and
// by its network: the IPv4 /24 or IPv6 /48 around it, which one site usually holds. Addresses
// are cheap within a network, networks are not, so a limit that knows both cannot be filled by
// taking new addresses. A key that is no address (an account, a proxy's text) has no network.
struct ClientKey {
    std::string client;   // "192.0.2.7", "2001:db8:1:2::/64"
    std::string network;  // "192.0.2.0/24", "2001:db8:1::/48"; empty: none

    bool operator==(const ClientKey&) const = default;
};

// The key of a peer's socket address; an IPv4-mapped IPv6 peer is its IPv4 address.
ClientKey ClientKeyOf(const sockaddr_storage& addr);
// The key of an address's text ("192.0.2.7", "2001:db8::1", "fe80::1%eth0"); none when the
// text is no address.
std::optional<ClientKey> ParseClientKey(std::string_view address);

}  // namespace vq
