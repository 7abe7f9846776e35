// `kelv ci-token`: signs in, picks the organisation and project, and asks the account service
// for a CI token, the one token this tool ever prints.
#include <fmt/format.h>

#include <cstdio>

#include "kelv-command-lib/authorization.h"
#include "kelv-command-lib/run.h"
#include "kelv/auth_settings.h"
#include "kelv/commands.h"
#include "telemetry/log.h"

namespace kelv::cli {

namespace cmd = kelv::command;

// Turns the global flags into sign-in settings and runs a coroutine that authorizes, selects a
// target and requests a CI token from it. Each step needs the result of the one before, and the
// first failure ends the chain as a CommandFailure. The command blocks on that chain and writes
// the expiry and token to stdout only once it has succeeded.
kelv::command::AuthSettings auth_settings(const GlobalFlags& g) {
  if (g.ci_token && g.ci_token_on_command_line) {
    telemetry::warn(cmd::kAuthLogTarget,
                    "The CI token was given with --ci-token, where other users of this machine can read it; prefer "
                    "the KELV_CI_TOKEN environment variable");
  }
  cmd::AuthSettings s;
  s.host = g.host;
  s.organization = g.organization;
  s.project = g.project;
  s.ci_token = g.ci_token;
  s.github_client_id = g.github_client_id;
  s.port = g.port;
  // Localhost mode is what remains when neither a host nor the cloud flag was given; either one
  // turns it off.
  s.localhost_mode = !g.host && !g.cloud;
  return s;
}

namespace {

// The settings come by value, so the coroutine keeps its own copy while it is suspended.
boost::asio::awaitable<std::expected<cmd::CIToken, CommandFailure>> ci_token_road(cmd::AuthSettings settings) {
  auto sign_in = cmd::authorize(settings);
  auto session = co_await std::move(sign_in);
  if (!session) co_return std::unexpected(CommandFailure::from(session.error()));
  auto select = cmd::select_organization_and_project(std::move(*session), settings);
  auto target = co_await std::move(select);
  if (!target) co_return std::unexpected(CommandFailure::from(target.error()));
  // A selection can succeed and still hold no target. The request below needs the target's URL,
  // token and ids, so that case becomes a failure here.
  if (!*target) co_return std::unexpected(CommandFailure("Unable to obtain a deployment token for the chosen project"));
  const cmd::DeployTarget& t = **target;
  auto ask = cmd::request_ci_token(t.deploy_url, t.token, t.organization_id, t.project_id);
  auto ci = co_await std::move(ask);
  if (!ci) co_return std::unexpected(CommandFailure::from(ci.error()));
  co_return std::move(*ci);
}

}  // namespace

CommandResult generate_ci_token(const CITokenCommand&, const GlobalFlags& globals) {
  cmd::AuthSettings settings = auth_settings(globals);
  auto ci = cmd::block_on([&] { return ci_token_road(settings); });
  if (!ci) return std::unexpected(ci.error());
  std::string out = fmt::format("Valid until: {}\n{}\n", cmd::format_rfc3339(ci->valid_until), ci->token);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace kelv::cli
