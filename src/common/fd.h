#pragma once

#include <cerrno>
#include <unistd.h>
#include <utility>

// Owns one file descriptor; closes it when it goes.
class UniqueFd
{
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// Reads up to `size` bytes at `offset`, going on after short reads: the count read (fewer only at
// the end of the file), or -errno. The descriptor's own offset stays.
inline ssize_t pread_fully(int fd, void *buffer, size_t size, off_t offset)
{
    size_t done = 0;
    while (done < size) {
        ssize_t status = pread(fd, static_cast<char *>(buffer) + done, size - done,
                               offset + static_cast<off_t>(done));
        if (status < 0 && errno == EINTR)
            continue;
        if (status < 0)
            return -errno;
        if (status == 0)
            break;
        done += static_cast<size_t>(status);
    }
    return static_cast<ssize_t>(done);
}
