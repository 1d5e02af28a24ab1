// The start of the desktop application. One instance per data folder; it runs the engine, shows the
// dashboard and lives in the tray until the user quits.

#include <fcntl.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>

#include "app_context.hpp"
#include "olmex_core/base/data_folder.hpp"
#include "shell.hpp"

namespace {

using olmex::desktop::AppContext;


[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached threads (boot, supervisor, engine log) may still run: end without running the
  // destructors of objects they use.
  std::_Exit(status);
}

struct ContextJob {
  const olmex::desktop::EmbeddedAssets* assets = nullptr;
  std::optional<AppContext> context;
  std::string error;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = olmex::desktop::build_app_context(*job->assets);
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

}  // namespace

int olmex_main(int argc, char** argv, const olmex::desktop::EmbeddedAssets& assets) {
  const auto env = olmex::data_folder::process_environment();
  const auto folder = olmex::data_folder::resolve(env);
  try {
    olmex::data_folder::ensure(env);
  } catch (const std::filesystem::filesystem_error& e) {
    std::cerr << "dossier de données inaccessible (" << folder.string() << ") : " << e.code().message()
              << std::endl;
    finish(0);
  }

  // The lock lasts as long as the process: the descriptor stays open and is never inherited.
  const auto lock_path = folder / "app.lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock_fd < 0) {
    std::cerr << "verrou d'instance impossible (" << lock_path.string() << ") : " << std::strerror(errno)
              << std::endl;
    finish(0);
  }
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    std::cerr << "Olmex est déjà ouvert." << std::endl;
    finish(0);
  }

  // The context holds every dashboard asset: it is built on a thread with a large stack.
  ContextJob job;
  job.assets = &assets;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  if (pthread_create(&thread, &attributes, build_context, &job) != 0) {
    std::cerr << "unable to create thread with 8MiB stack" << std::endl;
    finish(101);
  }
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::cerr << "le contexte de l'application a échoué à sa création : " << job.error << std::endl;
    finish(101);
  }

  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "erreur au démarrage de Olmex : affichage inaccessible" << std::endl;
    finish(101);
  }
  finish(olmex::desktop::run_shell(*job.context));
}
