// The state tables of the update's operations: each case puts a fresh
// session below a new folder into one state, the operation runs once, and
// it either refuses with the case's error or succeeds; a case marked
// untouched must leave every entry of the tree as it was (name, size, inode
// and times).
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/errors.h"
#include "platform/env.h"
#include "support/prepared_session.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace kestrune::testing {

template <typename Session>
struct StateCase {
  std::string name;
  std::function<void(const Session&, platform::Env&)> setup;
  std::optional<UpdateError> expected;  // none: success
  bool untouched;
};

// `make` gives a session below a root, `operation` runs on it, and
// `succeeded` checks what a successful run left.
template <typename Session>
void run_state_table(
    std::span<const StateCase<Session>> cases,
    const std::function<Session(const std::string& root, platform::Env&)>& make,
    const std::function<std::expected<void, UpdateError>(const Session&, platform::Env&)>& operation,
    const std::function<void(const Session&, const StateCase<Session>&, platform::Env&)>& succeeded) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    QuietEnv env;
    const Session session = make(tmp.str(), env);
    c.setup(session, env);
    const auto before = tree_state(tmp.str());
    const auto result = operation(session, env);
    if (c.expected) {
      ASSERT_FALSE(result);
      EXPECT_EQ(error_code(result.error()), error_code(*c.expected));
    } else {
      ASSERT_TRUE(result) << error_code(result.error());
      succeeded(session, c, env);
    }
    if (c.untouched) {
      EXPECT_EQ(tree_state(tmp.str()), before);
    }
  }
}

}  // namespace kestrune::testing
