#pragma once

// The names that guest sockets were bound with, as the guest wrote them. The kernel reports the
// string given to bind, which for a guest socket is the host path it reached: the guest must see
// its own string instead (relative, not canonical, or reached through a short link).

// Remembers that the socket bound to `host` (what the kernel reports) was named `guest`. The
// table is bounded: the names least recently used are forgotten first.
void remember_socket_name(const char *host, const char *guest);

// The guest's name for the socket that the kernel reports as bound to `host`, or null.
const char *find_socket_name(const char *host);

// Whether a remembered host name is `path` or lies below it.
bool is_under_socket_name(const char *path);

// Forgets every name (tests).
void forget_socket_names();
