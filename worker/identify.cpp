// Who is the client: peer name and address of the control connection, every
// name it is known under (for authorization), and the address used for data
// connections.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "transfer/dataconn.h"
#include "worker/worker.h"

namespace {

// Appends s only when no equal entry is in the list yet, so the first occurrence keeps its place
// and later duplicates are dropped.
void add_unique(std::vector<std::string>* list, const std::string& s) {
    if (std::find(list->begin(), list->end(), s) == list->end()) list->push_back(s);
}

// Reads sin_addr for AF_INET and sin6_addr for every other family, then formats it with inet_ntop;
// the result is false when inet_ntop fails, which the callers here do not check.
bool address_text(const sockaddr* sa, char* out, size_t size) {
    const void* src = sa->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return inet_ntop(sa->sa_family, src, out, static_cast<socklen_t>(size)) != nullptr;
}

// With NI_NAMEREQD the lookup fails when the address has no name, instead of giving back the
// numeric text; with flags 0 the numeric text is the fallback.
bool reverse_name(const sockaddr* sa, socklen_t len, int flags, char* out, size_t size) {
    return getnameinfo(sa, len, out, static_cast<socklen_t>(size), nullptr, 0, flags) == 0;
}

}  // namespace

// Fills client_ip with the peer's address text and client_name with its host name. Returns -1 only
// when getpeername fails; a failed name lookup just leaves the address as the name.
int vuza_identify_client(int sock, char* client_name, size_t name_size, char* client_ip, size_t ip_size) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
        vuza_note_socket_result(-1);
        LogPrintf("getpeername returned error code [%d]\n", kl_sockerror());
        return -1;
    }
    char host[NI_MAXHOST] = "";
    // With flags 0, getnameinfo gives the numeric form when no name exists, so host stays empty
    // only when the call itself fails.
    int rc = getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, host, sizeof host, nullptr, 0, 0);
    if (rc != 0) {
        LogPrintf("Error while getnameinfo (%d)", rc);
        host[0] = '\0';
    }
    char addr[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET) {
        LogPrintf("%l3 Converting IPv4...");
        address_text(reinterpret_cast<sockaddr*>(&peer), addr, sizeof addr);
        LogPrintf("%l3 Peer IPv4 address: %s", addr);
    } else {
        LogPrintf("%l3 Converting IPv6...");
        address_text(reinterpret_cast<sockaddr*>(&peer), addr, sizeof addr);
        LogPrintf("%l3 Peer IPv6 address: %s", addr);
    }
    cm_strlcpy(client_ip, addr, ip_size);
    cm_strlcpy(client_name, host[0] ? host : addr, name_size);
    LogPrintf("Client name (%s), client ip (%s)", client_name, client_ip);
    return 0;
}

// Gathers the official name, any aliases, every IPv4 and IPv6 address, and each address's reverse
// name for `name`. It then sorts them and appends those not yet in list. The length argument is
// unused. When the forward lookup fails, list is left unchanged.
void iGetFQDNHostname(const char* name, int /*length*/, std::vector<std::string>* list) {
    LogPrintf("%l4 Calling GetAddrInfoW with '%s'", name);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) {
        LogPrintf("%l0 iGetFQDNHostname: GetAddrInfoW() failed with: %s", gai_strerror(rc));
        return;
    }
    std::vector<std::string> found;
    std::string official;
    // Cleared when the official name comes from the reverse lookup of a numeric name; the alias
    // lookup below is then skipped.
    bool official_is_canonical = true;
    // A numeric name is named by its reverse lookup when there is one.
    addrinfo numeric_hints{};
    numeric_hints.ai_flags = AI_NUMERICHOST;
    addrinfo* numeric = nullptr;
    // AI_NUMERICHOST succeeds only when name is an address text, so for an ordinary host name this
    // block does nothing.
    if (getaddrinfo(name, nullptr, &numeric_hints, &numeric) == 0) {
        char host[NI_MAXHOST];
        int nrc = getnameinfo(numeric->ai_addr, numeric->ai_addrlen, host, sizeof host, nullptr, 0, NI_NAMEREQD);
        if (nrc == 0) {
            official = host;
            official_is_canonical = false;
            LogPrintf("%l4 Official name: %s", host);
        } else {
            LogPrintf("%l0 Calling getnameinfo failed(%i): %s", nrc, gai_strerror(nrc));
        }
        freeaddrinfo(numeric);
    }
    // Only the first entry carries ai_canonname when AI_CANONNAME is set.
    if (official.empty() && res->ai_canonname) {
        official = res->ai_canonname;
        LogPrintf("%l4 Official name: %s", official.c_str());
    }
    if (!official.empty()) found.push_back(official);

    int n4 = 0, n6 = 0;
    bool aliases_done = false;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN];
        if (ai->ai_family == AF_INET) {
            // The alias lookup runs at most once, at the first IPv4 entry, even when the result
            // holds several IPv4 addresses.
            if (official_is_canonical && !aliases_done) {
                aliases_done = true;
                // Alias names come only from the older host-name lookup.
                hostent he{};
                hostent* result = nullptr;
                char work[8192];
                int herr = 0;
                if (gethostbyname_r(official.c_str(), &he, work, sizeof work, &result, &herr) == 0 && result) {
                    int n = 0;
                    for (char** a = result->h_aliases; a && *a; ++a) {
                        LogPrintf("%l4 Alternate name #%d: %s", ++n, *a);
                        found.push_back(*a);
                    }
                }
            }
            address_text(ai->ai_addr, text, sizeof text);
            LogPrintf("%l4 IPv4 Address #%d: %s", ++n4, text);
            found.push_back(text);
        } else if (ai->ai_family == AF_INET6) {
            address_text(ai->ai_addr, text, sizeof text);
            LogPrintf("%l4 IPv6 Address #%d: %s", ++n6, text);
            found.push_back(text);
        } else {
            continue;
        }
        // Each IPv4 and IPv6 entry also contributes its own reverse name; addresses without a name
        // add nothing more here.
        char host[NI_MAXHOST];
        if (reverse_name(ai->ai_addr, ai->ai_addrlen, NI_NAMEREQD, host, sizeof host)) {
            LogPrintf("%l4 Official name: %s", host);
            found.push_back(host);
        }
    }
    freeaddrinfo(res);
    // Sorting happens before the merge, so repeated entries (one per returned address) collapse.
    // The new names follow any entries already in list in alphabetical order.
    std::sort(found.begin(), found.end());
    for (const auto& s : found) add_unique(list, s);
}

void vuza_build_auth_names(std::vector<std::string>* list, const char* client_name, const char* client_ip, char* out,
                           size_t out_size) {
    // The fallback of client name and bare address, with "::ffff:" stripped, is used only when
    // list is still empty after the lookup.
    iGetFQDNHostname(client_name, static_cast<int>(std::strlen(client_name)), list);
    if (list->empty()) {
        add_unique(list, client_name);
        const char* ip = client_ip;
        if (strncasecmp(ip, "::ffff:", 7) == 0) ip += 7;
        add_unique(list, ip);
    }
    out[0] = '\0';
    for (const auto& entry : *list) {
        // Drops an IPv6 zone suffix, e.g. "fe80::1%eth0" becomes "fe80::1".
        std::string name = entry.substr(0, entry.find('%'));
        // Keep the total within the field; a name that does not fit is left out.
        if (std::strlen(out) + name.size() + 1 >= out_size) break;
        cm_strlcat(out, name.c_str(), out_size);
        cm_strlcat(out, ",", out_size);
    }
    size_t n = std::strlen(out);
    // Removes the comma after the last name; out stays empty when nothing fit.
    if (n && out[n - 1] == ',') out[n - 1] = '\0';
}

// Resolves client_ip and keeps the result in g_vuza.client_res; it is not freed here.
// client_data_addr starts as the first entry and moves to the first IPv6 entry that has a reverse
// name, unless IPv6 is disabled. Reverse names of other entries are appended to client_name,
// separated by ';'.
void vuza_extend_client_name(VUZA_THREAD_INFO* rec, bool ipv6_disabled) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(rec->client_ip, nullptr, &hints, &res) != 0 || !res) return;
    g_vuza.client_res = res;
    g_vuza.client_data_addr = res;
    bool ipv6_taken = false;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        char host[1025];
        // Entries without a reverse name are skipped entirely, including as a choice of data
        // address.
        if (!reverse_name(ai->ai_addr, ai->ai_addrlen, 0, host, sizeof host)) continue;
        if (!ipv6_disabled && ai->ai_family == AF_INET6 && !ipv6_taken) {
            g_vuza.client_data_addr = ai;
            ipv6_taken = true;
        } else if (!ipv6_taken && ai != res) {
            LogPrintf("%l5 main:: Client name (alias): [%s]", host);
            if (std::strlen(rec->client_name) + 1 + std::strlen(host) >= 512) break;
            cm_strlcat(rec->client_name, ";", sizeof rec->client_name);
            cm_strlcat(rec->client_name, host, sizeof rec->client_name);
        } else {
            LogPrintf("%l5 main:: Client name (full): [%s]", host);
            if (std::strcmp(host, rec->client_name) != 0 &&
                std::strlen(rec->client_name) + 1 + std::strlen(host) < sizeof rec->client_name) {
                cm_strlcat(rec->client_name, ";", sizeof rec->client_name);
                cm_strlcat(rec->client_name, host, sizeof rec->client_name);
            }
        }
    }
}
