// The source stage of a run: the source prepared, read on the full tier and
// started in a local container, each resource handed to the run's undo.
#include "internal/localrun/source.h"
#include "internal/localrun/stage.h"

namespace kestrova::localrun {

namespace {

// The source stays on this computer: it is unpacked or cloned into a work
// directory, read for findings on the full tier, and started in a local
// container. The container is removed before the work directory, since it
// has the directory mounted.
Result<Stage> stage(const Request& req, std::string_view tier, std::string_view target,
                    const Log& log, Undo& undo, const StopRequest* stop) {
  auto prepared = prepareSource(req.ZipPath, req.GitURL, log, stop);
  if (!prepared) return Fail(prepared.error());
  undo.Push(std::move(prepared->clean));

  Stage staged{.target = std::string(target), .started = false};
  if (tier == "full") {
    log("Reading the files on this computer.");
    staged.findings = scanSource(prepared->dir, stop);
    // A scan cut short found nothing worth telling.
    if (stop != nullptr && stop->Requested()) return Fail("stopped");
    if (staged.findings.empty()) log("No secret, hash, password, login, or backdoor finding.");
    for (const Finding& f : staged.findings) log(f.title + ". " + f.status);
  } else {
    log("The sample does not read the code.");
  }

  // An app that does not start is not a failure of the run: it publishes
  // that nothing was sent.
  auto container = startContainer(prepared->dir, log, stop);
  // A container stopped on its way up did not fail to start; the run ends.
  if (stop != nullptr && stop->Requested()) {
    if (container) undo.Push(std::move(container->stop));
    return Fail("stopped");
  }
  if (!container) {
    log(container.error().Text());
    return staged;
  }
  undo.Push(std::move(container->stop));
  log("The app is up inside the local container.");
  staged.target = std::move(container->address);
  staged.started = true;
  return staged;
}

}  // namespace

Result<Stage> sourceStage(const Request& req, std::string_view tier, std::string_view target,
                          const Log& log, Undo& undo) {
  return stage(req, tier, target, log, undo, nullptr);
}

Result<Stage> sourceStageWith(const Request& req, std::string_view tier, std::string_view target,
                              const Log& log, Undo& undo, const StopRequest& stop) {
  return stage(req, tier, target, log, undo, &stop);
}

}  // namespace kestrova::localrun
