// Preloaded into the server by tests to stand in for a file system that refuses permission changes,
// as a Windows drive mounted into the distribution can: every chmod call fails with EPERM. The
// system headers are left out on purpose, so these definitions need not match their declarations'
// exception specifications.

#include <cerrno>

extern "C" {

int chmod(const char*, unsigned int) {
  errno = EPERM;
  return -1;
}

int fchmod(int, unsigned int) {
  errno = EPERM;
  return -1;
}

int fchmodat(int, const char*, unsigned int, int) {
  errno = EPERM;
  return -1;
}

}  // extern "C"
