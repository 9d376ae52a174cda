/*
 * Compiles five hostwire headers in one unit and pins the id hash of "bypass".
 */
#include "hostwire/plugin.hpp"
#include "hostwire/state_object.hpp"
#include "hostwire/params/formatters.hpp"
#include "hostwire/params/persist.hpp"
#include "hostwire/buffer_manager.hpp"
#include <gtest/gtest.h>
TEST(Smoke, Builds) { EXPECT_EQ(hostwire::param_id_hash("bypass"), 0x2E186CE8u); }
