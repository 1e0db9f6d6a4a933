// The Chinese texts the desktop shows (menus, page, alerts, download errors) need a font with
// their glyphs; without one they render as boxes.
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <string>

#include "testing/platform/linux/gtk_test_environment.h"

namespace velmira::gtk {
namespace {

int unknownGlyphs(const std::string& text, const char* language) {
  PangoFontMap* fonts = pango_cairo_font_map_get_default();
  PangoContext* context = pango_font_map_create_context(fonts);
  pango_context_set_language(context, pango_language_from_string(language));
  PangoFontDescription* description = pango_font_description_from_string("Sans 12");
  pango_context_set_font_description(context, description);
  PangoLayout* layout = pango_layout_new(context);
  pango_layout_set_text(layout, text.c_str(), -1);
  const int unknown = pango_layout_get_unknown_glyphs_count(layout);
  g_object_unref(layout);
  pango_font_description_free(description);
  g_object_unref(context);
  return unknown;
}

TEST(GtkFonts, ChineseTextsHaveGlyphs) {
  const std::pair<const char*, const char*> texts[] = {
      {"隐藏 Velmira 退出 Velmira 显示头像 收起到 Dock", "zh-cn"},
      {"隱藏 Velmira 結束 Velmira 顯示頭像", "zh-tw"},
      {"已有 Skill 仓库正在下载，请等待完成。未保存的更改", "zh-cn"},
  };
  for (const auto& [text, language] : texts)
    EXPECT_EQ(unknownGlyphs(text, language), 0) << text << " would show boxes";
}

}  // namespace
}  // namespace velmira::gtk
