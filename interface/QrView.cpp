/*
 * Encodes a text into a grid of modules once, when it changes, and paints the grid from memory at
 * whatever size the component has. A size of 0 marks an empty grid and makes paint stop after the
 * white square.
 */
#include "interface/QrView.h"

#include <qrcodegen.hpp>

#include <algorithm>
#include <stdexcept>

void QrView::setText(const std::string& newText)
{
    if (newText == text)
        return;
    // Stored before encoding, so a text that cannot be encoded is not tried again at each call.
    text = newText;
    modules.clear();
    size = 0;
    if (!text.empty())
    {
        try
        {
            const auto code = qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
            size = code.getSize();
            modules.resize(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x)
                    modules[static_cast<std::size_t>(x + y * size)] = code.getModule(x, y);
        }
        catch (const std::exception&) // qrcodegen throws for a text no version can hold
        {
            modules.clear();
            size = 0;
        }
    }
    repaint();
}

void QrView::paint(juce::Graphics& g)
{
    const float w = static_cast<float>(getWidth());
    const float h = static_cast<float>(getHeight());
    const float side = std::min(w, h);
    const float left = (w - side) / 2.0f;
    const float top = (h - side) / 2.0f;

    g.setColour(juce::Colours::white);
    g.fillRoundedRectangle(left, top, side, side, 8.0f);
    if (size == 0)
        return;

    // The 6 is the quiet zone of three modules on both sides: a 29-module code on a 210-pixel
    // square gets 210 / 35 = 6 pixels per module.
    const float module = side / static_cast<float>(size + 6);
    g.setColour(juce::Colours::black);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            if (modules[static_cast<std::size_t>(x + y * size)])
                // The extra half pixel closes the hairline gaps between neighbouring dark modules.
                g.fillRect(left + static_cast<float>(x + 3) * module,
                           top + static_cast<float>(y + 3) * module, module + 0.5f, module + 0.5f);
}
