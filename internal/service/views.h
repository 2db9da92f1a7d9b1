// How the stored runs are shown: the HTML page and the JSON of /api/runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/service/store.h"

namespace kestrova::service {

// One probe step of a run, as the chart draws it.
struct Point {
  double virtualUsers = 0, p50Ms = 0, p95Ms = 0, p99Ms = 0, errorRate = 0;
};

// One finding of the finish record.
struct Finding {
  std::string title, status, detail;
};

// What a run's records say. Members that are missing or of the wrong type
// read as 0 or empty text: the records come from outside.
std::string Verdict(const Run& run);        // the finish record's breakingPoint
bool Verified(const Run& run);              // every record passed and a finish closed it
std::vector<Point> Points(const Run& run);  // probe records with a crowd, in order
std::vector<Finding> Findings(const Run& run);

// Escapes the five characters that matter in HTML text and attributes.
std::string EscapeHTML(std::string_view text);

// The chart of the latency percentiles and the error rate over crowd size,
// as an inline SVG element; empty text when there is nothing to draw.
std::string ChartSVG(const std::vector<Point>& points);

// The whole page, newest run first. `origin` is the API origin it names.
std::string RenderPage(const std::vector<Run>& runs, std::string_view origin);

// {"runs":[...]} with one object per run, newest first.
SortedJson RunsJSON(const std::vector<Run>& runs);

}  // namespace kestrova::service
