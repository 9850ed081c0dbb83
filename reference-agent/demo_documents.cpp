/*
 * Builds both renderings of a label as text in memory and touches no files. Each of the two makers
 * escapes the label's texts for its own format, takes the bar widths from one shared helper and
 * appends drawing commands to a growing string. PDF measures y upwards from the bottom of the page
 * and SVG downwards from the top, so the same layout has different y numbers in the two makers,
 * and a layout change has to be made in both.
 */
#include "demo_documents.h"

#include <cstdio>
#include <string_view>

namespace norvanta::refagent {

namespace {

// Label size in PDF points and in SVG user units (both 4 x 6 inches).
constexpr int PAGE_WIDTH = 288;
constexpr int PAGE_HEIGHT = 432;

// Widths of the bars drawn for the code: one narrow or wide bar per bit of each character.
std::vector<int> bar_widths(std::string_view code) {
    std::vector<int> widths;
    for (unsigned char c : code) {
        // Only the low four bits count, lowest first: 'a' (0x61) gives 3, 1, 1, 1. The widths
        // cover the light gaps too, as the callers paint every second one.
        for (int bit = 0; bit < 4; ++bit) widths.push_back(((c >> bit) & 1) != 0 ? 3 : 1);
    }
    return widths;
}

// Makes a text fit between the parentheses that delimit a PDF string, so "a(b" becomes "a\(b". It
// goes byte by byte, so a two-byte UTF-8 character turns into two question marks.
std::string pdf_text(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '(' || c == ')' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7e) {
            out += '?';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string xml_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            // Without the cast, bytes from 0x80 up would be negative where char is signed and
            // would turn into spaces, which would destroy UTF-8 text.
            default:
                // Control characters are not allowed in XML 1.0 text.
                out += (static_cast<unsigned char>(c) < 0x20 && c != '\t') ? ' ' : c;
        }
    }
    return out;
}

// Cross-reference entries have a fixed length of 20 bytes, so the offset must fill ten digits: 15
// becomes "0000000015".
std::string padded_offset(std::size_t offset) {
    char text[16];
    std::snprintf(text, sizeof text, "%010zu", offset);
    return text;
}

}  // namespace

std::string make_label_pdf(const LabelContent& label) {
    // The page's drawing: a frame, the heading, the lines and the bars.
    std::string content = "0.8 w 12 12 264 408 re S\n";
    content += "BT /F1 18 Tf 24 390 Td (" + pdf_text(label.title) + ") Tj ET\n";
    // Twelve lines fit: the twelfth sits at 162, just above the bars, which reach from 60 to 150.
    int y = 360;
    for (const auto& line : label.lines) {
        content += "BT /F1 11 Tf 24 " + std::to_string(y) + " Td (" + pdf_text(line) + ") Tj ET\n";
        y -= 18;
    }
    int x = 24;
    bool dark = true;
    for (int width : bar_widths(label.code)) {
        if (dark) {
            content += std::to_string(x) + " 60 " + std::to_string(width) + " 90 re f\n";
        }
        x += width;
        dark = !dark;
        // Long codes are cut here. A bar starts at 264 at the latest and so ends by 267, inside
        // the frame's right edge at 276.
        if (x > PAGE_WIDTH - 24) break;
    }
    content += "BT /F1 10 Tf 24 44 Td (" + pdf_text(label.code) + ") Tj ET\n";

    // The order matters: the entry at index i becomes object i + 1, and references such as "4 0 R"
    // rely on that. The drawing must be complete by now, since its byte count goes into /Length.
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(PAGE_WIDTH) + " " +
            std::to_string(PAGE_HEIGHT) +
            "] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it points at the object's first byte. The header
        // is 15 bytes long, which makes 15 the first offset.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    std::size_t xref = pdf.size();
    // The table counts one entry more than there are objects, because entry 0 is the reserved head
    // of the free list.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (auto offset : offsets) pdf += padded_offset(offset) + " 00000 n \n";
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

std::string make_label_svg(const LabelContent& label) {
    std::string w = std::to_string(PAGE_WIDTH);
    std::string h = std::to_string(PAGE_HEIGHT);
    std::string svg =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
        w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w + " " + h + "\">\n";
    svg += "  <rect x=\"0\" y=\"0\" width=\"" + w + "\" height=\"" + h + "\" fill=\"#ffffff\"/>\n";
    svg +=
        "  <rect x=\"12\" y=\"12\" width=\"264\" height=\"408\" fill=\"none\" "
        "stroke=\"#000000\" stroke-width=\"0.8\"/>\n";
    svg +=
        "  <text x=\"24\" y=\"48\" font-family=\"Helvetica, Arial, sans-serif\" "
        "font-size=\"18\" font-weight=\"700\">" +
        xml_text(label.title) + "</text>\n";
    int y = 78;
    for (const auto& line : label.lines) {
        svg += "  <text x=\"24\" y=\"" + std::to_string(y) +
               "\" font-family=\"Helvetica, Arial, sans-serif\" font-size=\"11\">" +
               xml_text(line) + "</text>\n";
        y += 18;
    }
    svg += "  <g fill=\"#000000\">\n";
    int x = 24;
    bool dark = true;
    // The bars lie exactly where the PDF has them: their top at 150 from the bottom is 432 - 150 =
    // 282 from the top.
    for (int width : bar_widths(label.code)) {
        if (dark) {
            svg += "    <rect x=\"" + std::to_string(x) + "\" y=\"282\" width=\"" +
                   std::to_string(width) + "\" height=\"90\"/>\n";
        }
        x += width;
        dark = !dark;
        if (x > PAGE_WIDTH - 24) break;
    }
    svg += "  </g>\n";
    svg += "  <text x=\"24\" y=\"392\" font-family=\"monospace\" font-size=\"10\">" +
           xml_text(label.code) + "</text>\n</svg>\n";
    return svg;
}

}  // namespace norvanta::refagent
