#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "queue/memory_queue.hpp"
#include "queue_conformance.hpp"

namespace kelto::test {
namespace {

INSTANTIATE_TEST_SUITE_P(Memory, QueueConformance,
                         ::testing::Values(QueueHarness{"Memory",
                                                        [](std::string ns, QueueSettings s) {
                                                            return std::make_shared<MemoryQueue>(
                                                                std::move(ns), s.dedup_window, s.retention);
                                                        }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelto::test
