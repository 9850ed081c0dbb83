// The rendered outputs of a label job: a one-page PDF and an SVG drawing of the label.
#pragma once

#include <string>
#include <vector>

namespace norvanta::refagent {

// What a label shows: a heading, a few text lines and a code drawn as bars.
struct LabelContent {
    std::string title;
    std::vector<std::string> lines;
    std::string code;
};

// A complete PDF 1.4 document with one 4 x 6 inch page. Characters outside printable ASCII are
// shown as '?', since the page uses a standard font without embedding.
[[nodiscard]] std::string make_label_pdf(const LabelContent& label);

// A standalone SVG document of the same label, with every text escaped for XML.
[[nodiscard]] std::string make_label_svg(const LabelContent& label);

}  // namespace norvanta::refagent
