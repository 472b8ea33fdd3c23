#pragma once

// The port switch (-p): a guest socket bound to a privileged port (1 to 1023) gets the port
// 2000 higher, and guest clients of such ports on the local host are sent there too.

#include <cstdint>

#include "tracee/extension.h"

constexpr uint16_t PORT_SHIFT = 2000;
constexpr uint16_t LAST_PRIVILEGED_PORT = 1023;

// A socket address as the kernel reads it: the family, the port and the address bytes.
struct InetAddress {
    uint16_t family; // AF_INET or AF_INET6; 0 for any other
    uint16_t port;   // in host order
    uint8_t address[16];
};

// The family, port and address of the `size` bytes at `data`; false for other families and for
// sizes too short to hold them.
bool parse_inet_address(const unsigned char *data, uint64_t size, InetAddress *result);
// 127.0.0.1 or ::1 (no other loopback address counts).
bool is_localhost(const InetAddress &address);
// The port that `port` becomes: 2000 higher from 1 to 1023, else the same.
uint16_t switched_port(uint16_t port);

int port_switch_callback(Extension *extension, ExtEvent event, word_t data1, word_t data2);
