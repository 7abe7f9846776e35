/*
 * Installs a template folder below the Installed templates folder, by copying a local folder or
 * cloning a git repository, and removes one again. Install checks the name, then that the target
 * is free, and then writes; a failed copy or clone takes the half-made folder away. The clone step
 * reports its failures by stage: clone, remote name, fetch or worktree. Uninstall looks up a
 * display name, falls back to a folder of that name, and deletes it after checking that its
 * resolved path lies strictly inside the Installed folder.
 */
#include "kelv-command-template/install.h"

#include <git2.h>

#include <fmt/format.h>

#include "kelv-command-template/installed.h"
#include "kelv-command-template/manifest.h"
#include "kelv-config/dirs.h"
#include "support/copy.h"
#include "telemetry/log.h"

#if defined(KELV_SANITIZE)
// Debian's libgit2 1.5 leaks the pcre2 match data of its configuration lookups (every remote
// it creates reads `url.*.insteadof`); the leak checker of sanitizer builds is told to look past
// it, so that programs linking this code still end cleanly.
extern "C" const char* __lsan_default_suppressions() { return "leak:libgit2.so\nleak:libpcre2-8.so\n"; }
#endif

namespace kelv::tpl {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kelv_command_template::install";

// Keeps `folder / name` exactly one level below the folder: a "/" could descend or make the path
// absolute, and ".." would climb out. A NUL would cut the path short once it is passed on as a C
// string.
bool plain_folder_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// libgit2 keeps one last error per thread, so this has to be read soon after the failing call. The
// numeric code is used when no message was recorded.
std::string git_message(int code) {
  const git_error* e = git_error_last();
  if (e != nullptr && e->message != nullptr) return e->message;
  return fmt::format("git error {}", code);
}

// Frees a libgit2 object when it goes out of scope.
template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  ~Owned() {
    if (p != nullptr) Free(p);
  }
};

// Leaves a working tree of the remote's default branch in `target`. `remote_name` decides the
// configuration section and the folder under refs/remotes; it has no say in which branch is
// checked out.
Result<> clone(const std::string& url, const std::string& remote_name, const fs::path& target) {
  git_libgit2_init();
  // Declared before the Owned handles so that it is destroyed after them: libgit2 objects must be
  // freed before the library shuts down. This holds on each early return too.
  struct Shutdown {
    ~Shutdown() { git_libgit2_shutdown(); }
  } shutdown;
  Owned<git_repository, git_repository_free> repo;
  if (int rc = git_repository_init(&repo.p, target.c_str(), 0); rc < 0)
    return std::unexpected(TemplateError::failed_to_clone(git_message(rc)));
  int valid = 0;
  if (git_remote_name_is_valid(&valid, remote_name.c_str()) < 0 || valid == 0)
    return std::unexpected(TemplateError::invalid_remote_name(fmt::format("'{}' is not a valid remote name.", remote_name)));
  // The remote is written into the clone's configuration by hand: creating a named remote
  // through libgit2 1.5 leaks the match data of its configuration lookups.
  const std::string fetch_spec = fmt::format("+refs/heads/*:refs/remotes/{}/*", remote_name);
  {
    // The inner scope frees the configuration handle before the remote is created.
    Owned<git_config, git_config_free> config;
    if (int rc = git_repository_config(&config.p, repo.p); rc < 0)
      return std::unexpected(TemplateError::invalid_remote_name(git_message(rc)));
    if (int rc = git_config_set_string(config.p, fmt::format("remote.{}.url", remote_name).c_str(), url.c_str()); rc < 0)
      return std::unexpected(TemplateError::invalid_remote_name(git_message(rc)));
    if (int rc = git_config_set_string(config.p, fmt::format("remote.{}.fetch", remote_name).c_str(), fetch_spec.c_str());
        rc < 0)
      return std::unexpected(TemplateError::invalid_remote_name(git_message(rc)));
  }
  Owned<git_remote, git_remote_free> remote;
  if (int rc = git_remote_create_anonymous(&remote.p, repo.p, url.c_str()); rc < 0)
    return std::unexpected(TemplateError::failed_to_clone(git_message(rc)));
  // git_strarray wants a mutable char*, though the download just reads the text. `fetch_spec` must
  // stay alive and unchanged while `refspecs` points into it.
  char* spec_text = const_cast<char*>(fetch_spec.c_str());
  git_strarray refspecs{&spec_text, 1};

  // Fetch every branch (and learn the remote's default branch on the way).
  git_remote_callbacks callbacks = GIT_REMOTE_CALLBACKS_INIT;
  if (int rc = git_remote_connect(remote.p, GIT_DIRECTION_FETCH, &callbacks, nullptr, nullptr); rc < 0)
    return std::unexpected(TemplateError::failed_to_fetch(git_message(rc)));
  // The default branch comes from what the remote advertised on connecting, so this has to follow
  // the connect.
  git_buf head = GIT_BUF_INIT;
  if (int rc = git_remote_default_branch(&head, remote.p); rc < 0) {
    git_remote_disconnect(remote.p);
    return std::unexpected(TemplateError::failed_to_fetch(git_message(rc)));
  }
  // Copied out by length before the buffer is disposed, since the checkout steps below still need
  // the name.
  std::string default_ref(head.ptr, head.size);
  git_buf_dispose(&head);
  git_fetch_options fetch = GIT_FETCH_OPTIONS_INIT;
  if (int rc = git_remote_download(remote.p, &refspecs, &fetch); rc < 0) {
    git_remote_disconnect(remote.p);
    return std::unexpected(TemplateError::failed_to_fetch(git_message(rc)));
  }
  // The download brings in the objects; this step writes the refs/remotes entries that the lookup
  // below depends on.
  if (int rc = git_remote_update_tips(remote.p, &callbacks, 1, GIT_REMOTE_DOWNLOAD_TAGS_AUTO, nullptr); rc < 0) {
    git_remote_disconnect(remote.p);
    return std::unexpected(TemplateError::failed_to_fetch(git_message(rc)));
  }
  git_remote_disconnect(remote.p);

  // Check out the remote's default branch as a local branch of the same name.
  const std::string prefix = "refs/heads/";
  if (!default_ref.starts_with(prefix))
    return std::unexpected(TemplateError::main_worktree(fmt::format("unexpected default branch `{}`", default_ref)));
  const std::string branch = default_ref.substr(prefix.size());
  const std::string tracking = fmt::format("refs/remotes/{}/{}", remote_name, branch);
  Owned<git_reference, git_reference_free> ref;
  if (int rc = git_reference_lookup(&ref.p, repo.p, tracking.c_str()); rc < 0)
    return std::unexpected(TemplateError::main_worktree(git_message(rc)));
  Owned<git_commit, git_commit_free> commit;
  if (int rc = git_commit_lookup(&commit.p, repo.p, git_reference_target(ref.p)); rc < 0)
    return std::unexpected(TemplateError::main_worktree(git_message(rc)));
  Owned<git_reference, git_reference_free> local;
  if (int rc = git_branch_create(&local.p, repo.p, branch.c_str(), commit.p, 1); rc < 0)
    return std::unexpected(TemplateError::main_worktree(git_message(rc)));
  if (int rc = git_repository_set_head(repo.p, default_ref.c_str()); rc < 0)
    return std::unexpected(TemplateError::main_worktree(git_message(rc)));
  git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
  // HEAD already names the new branch while the folder holds no files yet, so a careful checkout
  // would take the missing files for local deletions and leave them out. Force writes them.
  checkout.checkout_strategy = GIT_CHECKOUT_FORCE;
  if (int rc = git_checkout_head(repo.p, &checkout); rc < 0)
    return std::unexpected(TemplateError::main_worktree(git_message(rc)));
  return {};
}

}  // namespace

// A local path wins when a URL is given as well; with neither, the call fails before anything is
// written.
Result<> install_template(const std::string& name, const std::optional<std::string>& url,
                          const std::optional<std::string>& branch, const std::optional<std::string>& local_path) {
  auto installed = config::templates_dir();
  if (!installed) return std::unexpected(TemplateError::kelv_dir(installed.error()));
  // The name becomes a folder below the Installed templates folder: nothing else may be named.
  if (!plain_folder_name(name))
    return std::unexpected(TemplateError::invalid_input(
        fmt::format("The template name `{}` is not a plain folder name (not empty, \".\" or \"..\", without \"/\")", name)));
  const fs::path target = *installed / name;
  std::error_code ec;
  // symlink_status looks at the link itself, so even a dangling link counts as taken and is not
  // written through.
  if (fs::exists(fs::symlink_status(target, ec))) return std::unexpected(TemplateError::already_installed(name));
  // Must not run before the check above: from there on, whatever is in `target` was put there by
  // this call.
  auto remove_target = [&] {
    std::error_code e;
    fs::remove_all(target, e);
  };
  if (local_path) {
    if (!fs::exists(fs::path(*local_path), ec)) return std::unexpected(TemplateError::not_a_template(*local_path));
    fs::create_directories(target, ec);
    if (ec) return std::unexpected(TemplateError::io(ec));
    if (auto copied = support::copy::copy_items(*local_path, target, {}); !copied) {
      remove_target();
      return std::unexpected(TemplateError::failed_to_copy(std::string(copied.error().debug()), copied.error().display()));
    }
  } else if (url) {
    const std::string remote_name = branch.value_or("origin/main");
    if (auto cloned = clone(*url, remote_name, target); !cloned) {
      remove_target();
      return cloned;
    }
    telemetry::info(kTarget, fmt::format("Repository {} (Branch: {}) cloned successfully!", *url, remote_name));
  } else {
    return std::unexpected(TemplateError::invalid_input("Either a git URL or a local path is needed"));
  }
  // This is for the log alone: a folder in which no manifest is found still counts as installed.
  for (const auto& t : find_installed_templates(target)) telemetry::info(kTarget, "Installed template " + t.summary());
  return {};
}

Result<> uninstall_template(const std::string& name, std::FILE* out) {
  auto installed = config::templates_dir();
  if (!installed) return std::unexpected(TemplateError::kelv_dir(installed.error()));
  // Matches the display name without regard to case, for example "acme/web", which removes that
  // one template and leaves the rest of "acme" in place.
  auto found = find_template_by_name(find_installed_templates(*installed), name);
  if (!found) {
    // No template has that display name, so the name is tried as a folder. This is how "acme"
    // removes a whole repository whose templates are listed as "acme/web" and "acme/api".
    std::error_code ec;
    fs::path folder = *installed / name;
    if (!plain_folder_name(name) || !fs::exists(fs::symlink_status(folder, ec)))
      return std::unexpected(TemplateError::not_installed(name));
    // The manifest need not exist: the path is just taken apart to fill in the name and folder.
    found = build_installed_template(folder / std::string(kManifestFileName));
  }
  // Only a folder strictly inside the Installed templates folder goes (never that folder itself,
  // nor anything a link or ".." leads to elsewhere).
  std::error_code ec;
  fs::path root = fs::weakly_canonical(*installed, ec);
  fs::path victim = fs::weakly_canonical(found->path, ec);
  auto r = root.begin();
  auto v = victim.begin();
  // Compares whole components, so "templates-old" is not mistaken for something below "templates".
  for (; r != root.end() && v != victim.end() && *r == *v; ++r, ++v) {
  }
  // The root must be used up, allowing for the empty last component that a trailing separator
  // leaves, and the victim must have something left. A manifest lying directly in the root gives
  // victim == root and is refused here.
  bool inside = (r == root.end() || (r->empty() && std::next(r) == root.end())) && v != victim.end();
  if (ec || !inside) return std::unexpected(TemplateError::not_installed(name));
  fs::remove_all(found->path, ec);
  if (ec) return std::unexpected(TemplateError::io(ec));
  std::string line = "Uninstalled template " + found->display_name() + "!\n";
  std::fputs(line.c_str(), out);
  std::fflush(out);
  return {};
}

}  // namespace kelv::tpl
