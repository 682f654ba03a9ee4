#include "program_icon.hpp"

// The build leaves COM out of windows.h; GDI+ needs its property ids.
#include <objidl.h>

#include <gdiplus.h>


namespace tovan::shell::win32 {

namespace {

using namespace Gdiplus;

Color rgb(unsigned hex) {
  return Color(255, static_cast<BYTE>(hex >> 16), static_cast<BYTE>(hex >> 8), static_cast<BYTE>(hex));
}

void rounded_rect(GraphicsPath& path, REAL x, REAL y, REAL w, REAL h, REAL r) {
  const REAL d = 2 * r;
  path.AddArc(x + w - d, y, d, d, 270, 90);
  path.AddArc(x + w - d, y + h - d, d, d, 0, 90);
  path.AddArc(x, y + h - d, d, d, 90, 90);
  path.AddArc(x, y, d, d, 180, 90);
  path.CloseFigure();
}

// The mark in its own 256-unit square: a pale tile, a lime disc with six
// spokes and a dark green leaf (gtk/program_icon.cpp draws the same).
void draw_mark(Graphics& g) {
  GraphicsPath tile;
  rounded_rect(tile, 8, 8, 240, 240, 56);
  SolidBrush pale(rgb(0xf4f7ec));
  g.FillPath(&pale, &tile);
  GraphicsPath edge;
  rounded_rect(edge, 8.5f, 8.5f, 239, 239, 55.5f);
  Pen edge_pen(rgb(0xdfe8cf), 1);
  g.DrawPath(&edge_pen, &edge);

  SolidBrush lime(rgb(0x9bc95a));
  g.FillEllipse(&lime, 128 - 72, 140 - 72, 144, 144);
  SolidBrush light(rgb(0xc6e38f));
  g.FillEllipse(&light, 128 - 54, 140 - 54, 108, 108);

  static constexpr REAL kSpokes[][2] = {{0, -50}, {43, -25}, {43, 25}, {0, 50}, {-43, 25}, {-43, -25}};
  Pen spoke(rgb(0x9bc95a), 6);
  spoke.SetLineCap(LineCapRound, LineCapRound, DashCapRound);
  for (const auto& s : kSpokes) g.DrawLine(&spoke, 128.0f, 140.0f, 128 + s[0], 140 + s[1]);

  GraphicsPath leaf;
  leaf.AddBezier(132.0f, 70.0f, 136.0f, 52.0f, 158.0f, 42.0f, 190.0f, 44.0f);
  leaf.AddBezier(190.0f, 44.0f, 182.0f, 68.0f, 160.0f, 78.0f, 132.0f, 70.0f);
  leaf.CloseFigure();
  SolidBrush dark(rgb(0x2f8f4e));
  g.FillPath(&dark, &leaf);
}

}  // namespace

HICON draw_program_icon(int size) {
  GdiplusStartupInput input;
  ULONG_PTR token = 0;
  if (GdiplusStartup(&token, &input, nullptr) != Ok) return nullptr;
  HICON icon = nullptr;
  {
    Bitmap bitmap(size, size, PixelFormat32bppARGB);
    Graphics g(&bitmap);
    g.SetSmoothingMode(SmoothingModeAntiAlias);
    g.Clear(Color(0, 0, 0, 0));
    g.ScaleTransform(size / 256.0f, size / 256.0f);
    draw_mark(g);
    if (bitmap.GetHICON(&icon) != Ok) icon = nullptr;
  }
  GdiplusShutdown(token);
  return icon;
}

}  // namespace tovan::shell::win32
