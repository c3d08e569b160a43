#include "lib/startup.h"

#include <iostream>

#include "common/threads.h"
#include "download_api/api_clients.h"
#include "download_api/env_session_provider.h"
#include "lib/installation_lock.h"
#include "lib/transfer_job.h"
#include "platform/config.h"
#include "platform/path_components.h"
#include "platform/process_memory.h"

namespace kestrune::lib {
namespace {

// A set-up failure: the error's code text, which ends the program's message.
template <typename E>
std::unexpected<std::string> code_of(E error) {
  return std::unexpected(std::string(error_code(error)));
}

std::shared_ptr<platform::Env> chosen_env(const StartupOptions& options) {
  if (options.env) return options.env;
  // The system Env lives as long as the process: shared without an owner.
  return std::shared_ptr<platform::Env>(std::shared_ptr<void>(), &platform::system_env());
}

}  // namespace

std::expected<std::shared_ptr<DownloaderRuntime>, std::string> setup_runtime_state(
    std::shared_ptr<const platform::Environment> environment, const StartupOptions& options) {
  const platform::Environment& variables = *environment;
  std::shared_ptr<platform::Env> env = chosen_env(options);

  // 1-2. The data directory.
  auto directory = config::data_directory_from_env(variables);
  if (!directory) return code_of(directory.error());

  // 3. The state store, created and migrated.
  auto store = local_state::LocalStateStore::open_state_db(*directory, *env);
  if (!store) {
    return store.error().kind == local_state::LocalStateError::Kind::Invalid
               ? code_of(DownloaderError::StateInvalid)
               : code_of(StateError::StateUnavailable);
  }

  // 4-5. The API base URL and the manifest key, as texts.
  auto base_url = config::api_base_url_from_env(variables);
  if (!base_url) return code_of(base_url.error());
  std::string key = config::manifest_public_key_from_env(variables);

  // 6. The API clients, on a short-lived thread of their own.
  std::optional<std::expected<download_api::ApiClients, std::string>> built;
  // "kestrune-http-setup" is longer than the 15 bytes Linux keeps of a name.
  auto http_setup = start_named_thread(
      "kestrune-http", 0, [&built, url = std::move(*base_url), key = std::move(key), &options, &env]() mutable {
        built = download_api::build_api_clients(std::move(url), std::move(key), options.transport, *env);
      });
  if (!http_setup) return std::unexpected(http_setup.error());
  http_setup->join();
  if (!built) return code_of(DownloaderError::RuntimeUnavailable);  // the thread failed
  if (!*built) return std::unexpected(std::move(built->error()));

  // 7. The session provider and the runtime.
  auto runtime = std::make_shared<DownloaderRuntime>();
  runtime->state = std::make_shared<RuntimeState>();
  runtime->state->store = std::move(*store);
  runtime->state->session = download_api::EnvironmentSessionProvider::from_environment(variables, env->files());
  runtime->state->recordLock = platform::join_path(*directory, kInstallationLockName);
  runtime->download = std::move((*built)->download);
  runtime->upgrade = std::move((*built)->upgrade);
  runtime->environment = std::move(environment);
  runtime->storage.transport = options.transport;
  runtime->env = std::move(env);
  return runtime;
}

int run(host::Host& host, std::shared_ptr<const platform::Environment> environment, const StartupOptions& options) {
  platform::keep_large_blocks_apart();
  // The application context is built on its own thread with an 8 MiB stack.
  bool context_failed = false;
  auto context = start_named_thread("kestrune-ctx", kContextThreadStack, [&] {
    try {
      host.build_app_context();
    } catch (...) {
      context_failed = true;
    }
  });
  if (!context) {
    chosen_env(options)->diagnostic("unable to create thread with 8MiB stack: " + context.error());
    return 101;
  }
  context->join();
  if (context_failed) {
    chosen_env(options)->diagnostic("the generated application context panicked during its creation");
    return 101;
  }

  CommandTable table(host, downloader_commands());
  const int code = host.run_event_loop(
      [&]() -> std::expected<void, std::string> {
        auto runtime = setup_runtime_state(environment, options);
        if (!runtime) return std::unexpected(std::move(runtime.error()));
        table.set_runtime(std::move(*runtime));
        return {};
      },
      [&](host::Call call) { return table.invoke_handler(call); });
  table.wait_until_idle();
  wait_for_transfer_threads();
  return code;
}

}  // namespace kestrune::lib
