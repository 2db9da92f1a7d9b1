#include "internal/localrun/source.h"
#include "internal/localrun/stage.h"

namespace kestrova::localrun {

// The source stays on this computer: it is unpacked or cloned into a work
// directory, read for findings on the full tier, and started in a local
// container. The container is removed before the work directory, since it
// has the directory mounted.
Result<Stage> sourceStage(const Request& req, std::string_view tier, std::string_view target,
                          const Log& log, Undo& undo) {
  auto prepared = prepareSource(req.ZipPath, req.GitURL, log);
  if (!prepared) return Fail(prepared.error());
  undo.Push(std::move(prepared->clean));

  Stage stage{.target = std::string(target), .started = false};
  if (tier == "full") {
    log("Reading the files on this computer.");
    stage.findings = scanSource(prepared->dir);
    if (stage.findings.empty()) log("No secret, hash, password, login, or backdoor finding.");
    for (const Finding& f : stage.findings) log(f.title + ". " + f.status);
  } else {
    log("The sample does not read the code.");
  }

  // An app that does not start is not a failure of the run: it publishes
  // that nothing was sent.
  auto container = startContainer(prepared->dir, log);
  if (!container) {
    log(container.error().Text());
    return stage;
  }
  undo.Push(std::move(container->stop));
  log("The app is up inside the local container.");
  stage.target = std::move(container->address);
  stage.started = true;
  return stage;
}

}  // namespace kestrova::localrun
