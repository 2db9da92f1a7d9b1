// The stored runs shown as the HTML page and as the JSON of /api/runs.
#include "internal/service/views.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace kestrova::service {
namespace {

// Turns copies of the stored runs into the HTML page and the JSON list, without locks or state of
// its own. Both outputs take their content from Verdict, Verified, Points and Findings, so they
// cannot disagree about a run. Bodies are arbitrary JSON from the runner, so members are read
// through helpers that give 0 or empty text for a missing or mistyped value. The finish body is
// simply the last record's, because the store accepts nothing after a finish; the pointer is valid
// only as long as the run it came from.
const SortedJson* finishBody(const Run& run) {
  if (!run.finished || run.records.empty()) return nullptr;
  const SortedJson& body = run.records.back().body;
  return body.is_object() ? &body : nullptr;
}

// A missing number and a real 0 look the same to the caller; Points makes use of that to drop
// probes without a crowd size.
double numberOf(const SortedJson& o, const char* name) {
  auto it = o.find(name);
  return it != o.end() && it->is_number() ? it->get<double>() : 0;
}

std::string textOf(const SortedJson& o, const char* name) {
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Rounds to the given number of decimals, so fixed(30.54, 1) is "30.5". snprintf keeps the text
// within the buffer.
std::string fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// The top of an axis from 0 that holds `most`, in four round steps.
double roundTop(double most) {
  // With no positive latency, or one that is not finite, the axis still needs a top above 0,
  // because y divides by it. The negated test also catches NaN.
  if (!(most > 0) || !std::isfinite(most)) return 1;
  // The power of ten at or below a quarter of `most`. For 61 the quarter is 15.25 and mag is 10;
  // factor 1 gives a top of 40, too low, and factor 2 gives 80, with steps of 20.
  const double mag = std::pow(10, std::floor(std::log10(most / 4)));
  for (double f : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (f * mag * 4 >= most) return f * mag * 4;
  // The same value as factor 10 gives, for the case that rounding let even that one fall short.
  return mag * 40;
}

// Plot geometry, in SVG user units.
constexpr double kW = 560, kH = 270, kL = 64, kR = 56, kT = 16, kB = 56;
// What the margins leave for the plot: 560 - 64 - 56 = 440 wide and 270 - 16 - 56 = 198 high.
constexpr double kPlotW = kW - kL - kR, kPlotH = kH - kT - kB;

// Describes one line of the chart. The pointer to member says which number of a Point to plot, so
// a single loop can draw all the lines and their legend.
struct Series {
  const char* label;
  const char* colour;
  bool dashed;
  double Point::*field;
  bool rate;  // drawn against the right axis, 0 to 100 %
};

constexpr Series kSeries[] = {
    {"p50 ms", "#2b7bb9", false, &Point::p50Ms, false},
    {"p95 ms", "#e08a00", false, &Point::p95Ms, false},
    {"p99 ms", "#c0392b", false, &Point::p99Ms, false},
    {"errors %", "#555555", true, &Point::errorRate, true},
};

}  // namespace

// Empty until a finish record was accepted, and also when its "breakingPoint" is not a string; the
// page then says "none yet".
std::string Verdict(const Run& run) {
  const SortedJson* body = finishBody(run);
  return body ? textOf(*body, "breakingPoint") : std::string();
}

// Both parts are needed: the refusal count is never lowered, so a run that was later completed
// correctly still stays unverified.
bool Verified(const Run& run) { return run.finished && run.refused == 0; }

// Keeps the order in which the probes were accepted, which is also the order in which the chart
// joins them.
std::vector<Point> Points(const Run& run) {
  std::vector<Point> points;
  for (const Record& r : run.records) {
    if (r.kind != "probe" || !r.body.is_object()) continue;
    Point p{numberOf(r.body, "virtualUsers"), numberOf(r.body, "p50Ms"), numberOf(r.body, "p95Ms"),
            numberOf(r.body, "p99Ms"), numberOf(r.body, "errorRate")};
    // The chart also depends on this filter, as it takes the logarithm of each crowd size.
    if (p.virtualUsers > 0) points.push_back(p);  // the "did not start" probe has no crowd
  }
  return points;
}

std::vector<Finding> Findings(const Run& run) {
  std::vector<Finding> findings;
  const SortedJson* body = finishBody(run);
  if (body == nullptr) return findings;
  auto security = body->find("security");
  // A finish record without a "security" array counts as having no findings; it is not an error.
  if (security == body->end() || !security->is_array()) return findings;
  for (const SortedJson& f : *security)
    if (f.is_object()) findings.push_back({textOf(f, "title"), textOf(f, "status"), textOf(f, "detail")});
  return findings;
}

// Works through the text once, so the "&" of an entity just written is not escaped again. Both
// quote characters are covered, so the result also fits inside an attribute value.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ChartSVG(const std::vector<Point>& points) {
  // Must come first, as the next line reads points[0]. The page simply gets no chart.
  if (points.empty()) return {};
  double most = 0, low = points[0].virtualUsers, high = low;
  for (const Point& p : points) {
    // Only latencies set the left axis; error rates have a fixed scale of their own.
    most = std::max({most, p.p50Ms, p.p95Ms, p.p99Ms});
    low = std::min(low, p.virtualUsers);
    high = std::max(high, p.virtualUsers);
  }
  const double top = roundTop(most);
  // Crowds grow by a factor at each step, so x is logarithmic.
  auto x = [&](double users) {
    // With a single crowd size the division below would be by zero, so its points go in the
    // middle, at x = 64 + 220 = 284.
    if (high <= low) return kL + kPlotW / 2;
    // Equal factors get equal distances: between 25 and 100 people, 50 is twice the one and half
    // the other and lands halfway, at 284.
    return kL + kPlotW * (std::log10(users) - std::log10(low)) / (std::log10(high) - std::log10(low));
  };
  auto y = [&](double v, double scaleTop) {
    // SVG's y grows downwards, so the height is taken off the bottom edge at 214: 40 ms under a
    // top of 80 gives 214 - 99 = 115. The clamp keeps values beyond the scale on the plot's edge.
    return kT + kPlotH - kPlotH * std::clamp(v / scaleTop, 0.0, 1.0);
  };

  std::string s = "<svg class=\"chart\" viewBox=\"0 0 " + fixed(kW, 0) + " " + fixed(kH, 0) +
                  "\" width=\"" + fixed(kW, 0) + "\" height=\"" + fixed(kH, 0) +
                  "\" role=\"img\" aria-label=\"Latency and errors by crowd size\">";
  s += "<rect x=\"" + fixed(kL, 0) + "\" y=\"" + fixed(kT, 0) + "\" width=\"" + fixed(kPlotW, 0) +
       "\" height=\"" + fixed(kPlotH, 0) + "\" fill=\"none\" stroke=\"#999\"/>";
  // Left axis: latency; right axis: error rate.
  for (int i = 0; i <= 4; ++i) {
    // Five grid lines from the bottom up, 198 / 4 = 49.5 units apart: 214, 164.5, 115, 65.5 and
    // 16.
    const double ty = kT + kPlotH - kPlotH * i / 4;
    const double v = top * i / 4;
    s += "<line x1=\"" + fixed(kL, 0) + "\" y1=\"" + fixed(ty, 1) + "\" x2=\"" + fixed(kL + kPlotW, 0) +
         "\" y2=\"" + fixed(ty, 1) + "\" stroke=\"#eee\"/>";
    // A decimal is shown only where a step needs one: a top of 10 is labelled 0, 2.5, 5, 7.5 and
    // 10.
    s += "<text x=\"" + fixed(kL - 6, 0) + "\" y=\"" + fixed(ty + 4, 1) + "\" text-anchor=\"end\">" +
         fixed(v, v == std::floor(v) ? 0 : 1) + "</text>";
    // The percentages 0 to 100 share the latency grid lines, so one set of lines serves both axes.
    s += "<text x=\"" + fixed(kL + kPlotW + 6, 0) + "\" y=\"" + fixed(ty + 4, 1) + "\">" +
         std::to_string(25 * i) + "</text>";
  }
  // A set, so that a crowd size probed twice is labelled only once.
  std::set<double> ticks;
  for (const Point& p : points) ticks.insert(p.virtualUsers);
  for (double users : ticks)
    s += "<text x=\"" + fixed(x(users), 1) + "\" y=\"" + fixed(kT + kPlotH + 16, 0) +
         "\" text-anchor=\"middle\">" + fixed(users, 0) + "</text>";
  s += "<text x=\"" + fixed(kL + kPlotW / 2, 0) + "\" y=\"" + fixed(kT + kPlotH + 34, 0) +
       "\" text-anchor=\"middle\">people (crowd size)</text>";
  s += "<text transform=\"translate(14 " + fixed(kT + kPlotH / 2, 0) +
       ") rotate(-90)\" text-anchor=\"middle\">latency (ms)</text>";
  s += "<text transform=\"translate(" + fixed(kW - 8, 0) + " " + fixed(kT + kPlotH / 2, 0) +
       ") rotate(90)\" text-anchor=\"middle\">errors (%)</text>";

  double legend = kL;
  for (const Series& series : kSeries) {
    // Error rates are fractions, so full height is 1.0: a rate of 0.25 is drawn a quarter of the
    // way up and its tooltip reads "25.0% errors".
    const double scaleTop = series.rate ? 1.0 : top;
    std::string line, dots;
    for (const Point& p : points) {
      const double v = p.*series.field;
      const std::string px = fixed(x(p.virtualUsers), 1), py = fixed(y(v, scaleTop), 1);
      // Point pairs are separated by spaces, with none before the first.
      line += (line.empty() ? "" : " ") + px + "," + py;
      dots += "<circle cx=\"" + px + "\" cy=\"" + py + "\" r=\"3\" fill=\"" + series.colour +
              "\"><title>" + fixed(p.virtualUsers, 0) + " people: " +
              (series.rate ? fixed(v * 100, 1) + "% errors" : fixed(v, 1) + " ms") +
              "</title></circle>";
    }
    // The dots are added after the line so that they lie on top of it and their tooltips can be
    // reached.
    s += "<polyline fill=\"none\" stroke=\"" + std::string(series.colour) + "\" stroke-width=\"2\"" +
         (series.dashed ? " stroke-dasharray=\"5 4\"" : "") + " points=\"" + line + "\"/>" + dots;
    // A short sample in the series' own colour and dash, below the axis title, next to its label.
    s += "<line x1=\"" + fixed(legend, 0) + "\" y1=\"" + fixed(kH - 8, 0) + "\" x2=\"" +
         fixed(legend + 18, 0) + "\" y2=\"" + fixed(kH - 8, 0) + "\" stroke=\"" + series.colour +
         "\" stroke-width=\"2\"" + (series.dashed ? " stroke-dasharray=\"5 4\"" : "") + "/>";
    s += "<text x=\"" + fixed(legend + 22, 0) + "\" y=\"" + fixed(kH - 4, 0) + "\">" + series.label +
         "</text>";
    // Entries start at 64, 164, 264 and 364, which fits the four series into the width of 560.
    legend += 100;
  }
  s += "</svg>";
  return s;
}

std::string RenderPage(const std::vector<Run>& runs, std::string_view origin) {
  std::string h =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Kestrova service</title>\n<style>\n"
      "body{font:15px/1.45 system-ui,sans-serif;margin:2rem auto;max-width:46rem;padding:0 1rem;"
      "color:#222}\n"
      "section{border-top:1px solid #ccc;padding:1rem 0}\n"
      "dl{display:grid;grid-template-columns:8rem 1fr;gap:.2rem .8rem}dt{color:#666}dd{margin:0}\n"
      ".ok{color:#1e7b34}.bad{color:#b3261e}\n"
      ".chart text{font-size:11px;fill:#444}\n"
      "</style>\n</head>\n<body>\n<h1>Kestrova service</h1>\n<p>API origin <code>" +
      EscapeHTML(origin) +
      "</code>. Runs stay in memory until the service stops.</p>\n";
  if (runs.empty()) h += "<p>No runs yet.</p>\n";
  for (const Run& run : runs) {
    // Names, summaries, verdicts and findings come from outside, so each is escaped at the point
    // where it enters the markup.
    h += "<section>\n<h2>" + EscapeHTML(run.appName) + "</h2>\n";
    if (!run.appSummary.empty()) h += "<p>" + EscapeHTML(run.appSummary) + "</p>\n";
    // Holds finished markup and is inserted unescaped below. The refusal text is therefore escaped
    // while this is built; it can quote a record's own kind.
    std::string chain;
    // The order matters: a refusal is reported even while the run is still open, and the last
    // branch is left with runs that had no refusal and no finish.
    if (Verified(run))
      chain = "<span class=\"ok\">Verified.</span> Every record passed its checks and a finish "
              "record closed the chain.";
    else if (run.refused > 0)
      chain = "<span class=\"bad\">Not verified.</span> " + std::to_string(run.refused) +
              (run.refused == 1 ? " record was" : " records were") + " refused, the last because " +
              EscapeHTML(run.lastRefusal) + ".";
    else
      chain = "<span class=\"bad\">Not verified yet.</span> No finish record has arrived.";
    const std::string verdict = Verdict(run);
    h += "<dl>\n<dt>Tier</dt><dd>" + EscapeHTML(run.tier) + "</dd>\n<dt>Started</dt><dd>" +
         EscapeHTML(run.startedAt) + "</dd>\n<dt>Verdict</dt><dd>" +
         (verdict.empty() ? std::string("none yet") : EscapeHTML(verdict)) +
         "</dd>\n<dt>Chain</dt><dd>" + chain + "</dd>\n<dt>Records</dt><dd>" +
         std::to_string(run.records.size()) + "</dd>\n<dt>Run</dt><dd><code>" +
         EscapeHTML(run.runID) + "</code></dd>\n</dl>\n";
    // Adds nothing when the run has no usable probe.
    h += ChartSVG(Points(run));
    const std::vector<Finding> findings = Findings(run);
    if (findings.empty()) {
      h += "\n<p>No findings.</p>\n";
    } else {
      h += "\n<h3>Findings</h3>\n<ul>\n";
      for (const Finding& f : findings)
        h += "<li><strong>" + EscapeHTML(f.title) + "</strong> (" + EscapeHTML(f.status) + "). " +
             EscapeHTML(f.detail) + "</li>\n";
      h += "</ul>\n";
    }
    h += "</section>\n";
  }
  h += "</body>\n</html>\n";
  return h;
}

SortedJson RunsJSON(const std::vector<Run>& runs) {
  // Made an array explicitly, so that no runs gives [] and not null. The inner lists are made the
  // same way.
  SortedJson list = SortedJson::array();
  for (const Run& run : runs) {
    SortedJson probes = SortedJson::array();
    for (const Point& p : Points(run))
      probes.push_back({{"virtualUsers", p.virtualUsers},
                        {"p50Ms", p.p50Ms},
                        {"p95Ms", p.p95Ms},
                        {"p99Ms", p.p99Ms},
                        {"errorRate", p.errorRate}});
    SortedJson findings = SortedJson::array();
    for (const Finding& f : Findings(run))
      findings.push_back({{"title", f.title}, {"status", f.status}, {"detail", f.detail}});
    // The kinds in chain order, for example hello, probe, probe, finish.
    SortedJson kinds = SortedJson::array();
    for (const Record& r : run.records) kinds.push_back(r.kind);
    // A braced list of pairs that each start with a string becomes a JSON object. "verified" and
    // "verdict" are worked out here from the copied run and are not stored in it.
    list.push_back({{"runId", run.runID},
                    {"app", run.appName},
                    {"slug", run.appSlug},
                    {"summary", run.appSummary},
                    {"tier", run.tier},
                    {"machineId", run.machineID},
                    {"startedAt", run.startedAt},
                    {"records", run.records.size()},
                    {"kinds", kinds},
                    {"refused", run.refused},
                    {"lastRefusal", run.lastRefusal},
                    {"finished", run.finished},
                    {"verified", Verified(run)},
                    {"verdict", Verdict(run)},
                    {"probes", probes},
                    {"findings", findings}});
  }
  // Both pairs of braces are needed: with one, the list would become the array ["runs", ...]
  // instead of an object.
  return SortedJson{{"runs", list}};
}

}  // namespace kestrova::service
