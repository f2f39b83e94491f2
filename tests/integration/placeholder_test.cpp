// Replaced by the server's HTTP tests.
#include <gtest/gtest.h>
