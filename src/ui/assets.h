#pragma once
// The page and the logo, built into the executable from src/ui/assets.
#include <string_view>

namespace vk::ui {

std::string_view pageHtml();
std::string_view logoPng();

}  // namespace vk::ui
