#pragma once

// Unix-socket addresses carry their path inside a structure, not as a string argument.

#include "path/path.h"
#include "tracee/tracee.h"

// Translates the socket address at tracee address *address (`size` bytes as the tracee gave
// them) towards the host. 0: nothing to translate; 1: a translated copy was written onto the
// tracee's stack and *address points at it (the caller passes its full size); negative: the
// call must fail with it.
// `final_name` is KEEP_NAME for bind, which creates the name, FOLLOW_LINK for connect.
int translate_socketcall_enter(Tracee *tracee, word_t *address, word_t size, FinalName final_name);

// bind's exit, once the kernel took the name: what the kernel reports of it is shown to the
// guest as the string that the guest gave.
void remember_bound_name(const Tracee *tracee);

// Points the kernel at room in the tracee for the address that a call returns, big enough for
// any, so that the exit sees it whole whatever the guest's buffer: *room gets its address,
// returned_address_length(*room) that of its length. The call record keeps the guest's buffer,
// its `capacity` and its length's address. 0 or a negative errno.
int redirect_returned_address(Tracee *tracee, word_t buffer, long capacity, word_t length_address,
                              word_t *room);
word_t returned_address_length(word_t room);
// At the exit: the address that the kernel wrote into the room, in guest terms, in the guest's
// buffer, and its length as the kernel would give it. 0 or a negative errno.
int detranslate_returned_address(Tracee *tracee);

// The same for recvmsg's message header at `message`: *copy gets a copy of it that points at
// the room. 1 when done, 0 when the kernel writes into the guest's header as it is.
int redirect_message_address(Tracee *tracee, word_t message, word_t *copy);
// At recvmsg's exit: what the kernel wrote into the copy, back in the guest's header.
int detranslate_message_copy(Tracee *tracee);

// Rewrites the socket address that the kernel returned at `address` back into the guest view,
// in place. `size_address` holds its 32-bit length (value-result), `max_size` is the buffer's
// capacity as the tracee declared it. `original`, when given, holds the buffer's bytes before
// the call, put back past the guest's name. 0 or a negative errno.
int translate_socketcall_exit(Tracee *tracee, word_t address, word_t size_address, long max_size,
                              const unsigned char *original = nullptr);

// The destination of sendmsg's message header at *message: 0 when it needs no translation, 1
// when *message now points at a translated copy of the header, or a negative errno.
int translate_sendmsg_enter(Tracee *tracee, word_t *message);
// The same for each of sendmmsg's `count` messages at *messages: a translated copy of the whole
// array.
int translate_sendmmsg_enter(Tracee *tracee, word_t *messages, word_t count);
// Hands on the lengths that the kernel wrote into the copy's first `sent` messages to the guest's
// array.
int translate_sendmmsg_exit(Tracee *tracee, word_t messages, word_t copy, long sent);

// The address buffer of the message header at `message` and its capacity (msg_name and
// msg_namelen), and where the kernel writes the length it returns.
int read_message_address(Tracee *tracee, word_t message, word_t *address, long *capacity);
word_t message_address_length(word_t message);

// The address buffers of recvmmsg's first `count` messages at `messages`, kept in the record.
int save_message_addresses(Tracee *tracee, word_t messages, word_t count);
// The addresses that the kernel returned into the first `received` of them, in guest terms.
int detranslate_message_addresses(Tracee *tracee, long received);

// Sub-calls of the multiplexed socket call of 32-bit ABIs that carry socket addresses.
constexpr word_t SOCKETCALL_BIND = 2;
constexpr word_t SOCKETCALL_CONNECT = 3;
constexpr word_t SOCKETCALL_ACCEPT = 5;
constexpr word_t SOCKETCALL_GETSOCKNAME = 6;
constexpr word_t SOCKETCALL_GETPEERNAME = 7;
constexpr word_t SOCKETCALL_ACCEPT4 = 18;
// Sub-calls past this one are left alone.
constexpr word_t SOCKETCALL_LAST = 18;

// The capacity of a Unix-socket address in the kernel's layout.
word_t sockaddr_un_size();
