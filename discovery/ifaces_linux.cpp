#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "discovery/mdns.h"

namespace kelvora {

std::vector<IfaceNet> localIPv4Networks() {
    std::vector<IfaceNet> nets;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return nets;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
        if (!(i->ifa_flags & IFF_UP)) continue;
        IfaceNet n;
        n.index = if_nametoindex(i->ifa_name);
        n.address = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        n.mask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        n.multicast = (i->ifa_flags & IFF_MULTICAST) && !(i->ifa_flags & IFF_LOOPBACK);
        n.pointToPoint = (i->ifa_flags & IFF_POINTOPOINT) != 0;
        if (n.index != 0) nets.push_back(n);
    }
    ::freeifaddrs(list);
    return nets;
}

std::vector<IfaceNet6> localIPv6Networks() {
    std::vector<IfaceNet6> nets;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return nets;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 || !i->ifa_netmask) continue;
        if (!(i->ifa_flags & IFF_UP)) continue;
        IfaceNet6 n;
        n.index = if_nametoindex(i->ifa_name);
        std::memcpy(n.address.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
        std::memcpy(n.mask.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr, 16);
        n.multicast = (i->ifa_flags & IFF_MULTICAST) && !(i->ifa_flags & IFF_LOOPBACK);
        if (n.index != 0) nets.push_back(n);
    }
    ::freeifaddrs(list);
    return nets;
}

}  // namespace kelvora
