#include <gtest/gtest.h>

#include "tracer/event.h"

// The layers under test hand tracees back to the tracer's control, as in the program.
namespace
{

class TracerHooksEnvironment : public ::testing::Environment
{
    void SetUp() override { install_tracer_hooks(); }
};

const ::testing::Environment *const tracer_hooks_environment =
    ::testing::AddGlobalTestEnvironment(new TracerHooksEnvironment);

} // namespace
