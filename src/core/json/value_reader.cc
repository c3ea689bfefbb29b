/*
 * One TreeStacks per thread, made on first use and kept for the thread's life.
 */
#include "json/value_reader.h"

namespace kiv::json::detail {

TreeStacks& tree_stacks() {
  thread_local TreeStacks stacks;
  return stacks;
}

}  // namespace kiv::json::detail
