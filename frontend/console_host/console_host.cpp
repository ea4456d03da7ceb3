/*
 * Joins a pseudo-terminal to a libvterm screen and draws that screen in a Qt widget. Bytes from
 * the terminal enter through feed(); libvterm updates its cells and calls back to mark areas for
 * repainting, and paintEvent later reads the cells afresh. Keys go the other way, through libvterm
 * to its output callback, which writes them to the terminal. When the output ends, finish() hides
 * the cursor, runs the hooks, emits the signal and may close the window.
 */
#include "frontend/console_host/console_host.h"

#include <vterm.h>

#include <QCloseEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>

#include "frontend/console_host/console_keys.h"
#include "frontend/console_host/pty_master.h"

namespace {

// The colours of a console window: light grey on black.
const QColor kForeground(192, 192, 192);
const QColor kBackground(0, 0, 0);
constexpr int kMargin = 4;

// libvterm marks the right half of a double-width character with this.
constexpr uint32_t kRightHalf = 0xFFFFFFFF;

struct CellColours {
  QColor foreground;
  QColor background;
};

// The defaults are tested first because the conversion overwrites the colour with plain RGB and
// drops the mark that it was a default. The parameter is a copy, so the caller's cell stays as it
// was.
QColor to_qcolor(const VTermScreen* screen, VTermColor colour) {
  if (VTERM_COLOR_IS_DEFAULT_FG(&colour)) return kForeground;
  if (VTERM_COLOR_IS_DEFAULT_BG(&colour)) return kBackground;
  vterm_screen_convert_color_to_rgb(screen, &colour);
  return QColor(colour.rgb.red, colour.rgb.green, colour.rgb.blue);
}

CellColours cell_colours(const VTermScreen* screen, const VTermScreenCell& cell) {
  CellColours colours{to_qcolor(screen, cell.fg), to_qcolor(screen, cell.bg)};
  // Swapped after the defaults are resolved, so a reversed cell in default colours comes out black
  // on light grey.
  if (cell.attrs.reverse) std::swap(colours.foreground, colours.background);
  return colours;
}

// A cell can hold a base character and its combining marks; the list ends at the first zero or
// when the array is full. A blank cell gives an empty string.
QString cell_glyphs(const VTermScreenCell& cell) {
  int count = 0;
  while (count < VTERM_MAX_CHARS_PER_CELL && cell.chars[count] != 0) ++count;
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(cell.chars), count);
}

VTermScreenCell cell_at(const VTermScreen* screen, int row, int column) {
  VTermScreenCell cell{};
  vterm_screen_get_cell(screen, VTermPos{row, column}, &cell);
  return cell;
}

// A cell's width in columns, 1 or 2, never reaching past the screen's edge.
int cell_span(const VTermScreenCell& cell, int column) {
  // A width of 2 in column 79 is cut to 1 and a width of 0 is raised to 1, so loops that add the
  // span move on each time and end exactly at column 80.
  return std::clamp(static_cast<int>(cell.width), 1, ConsoleHost::kColumns - column);
}

// Whether every cell drawn in the font is equally wide, in bold too: an "i" takes as much
// room as a "W". (Fontconfig's fixed-pitch mark is no guide: Noto Sans Mono has equal
// cells and lacks it.)
bool has_equal_cells(const QFont& font) {
  QFont bold = font;
  bold.setBold(true);
  const int cell = QFontMetrics(font).horizontalAdvance(QLatin1Char('W'));
  // Bold is held to the regular face's width, because both are drawn on one grid measured from the
  // regular font.
  for (const QFont& face : {font, bold}) {
    const QFontMetrics metrics(face);
    if (metrics.horizontalAdvance(QLatin1Char('i')) != cell ||
        metrics.horizontalAdvance(QLatin1Char('W')) != cell)
      return false;
  }
  return true;
}

// The system's fixed font if its cells are equal; otherwise, at its size, the first
// family whose cells are (those marked fixed-pitch tried first).
QFont console_font() {
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  fixed.setStyleHint(QFont::TypeWriter);
  if (has_equal_cells(fixed)) return fixed;
  QStringList families = QFontDatabase::families();
  // The stable partition keeps the families' own order within each of the two groups.
  std::stable_partition(families.begin(), families.end(),
                        [](const QString& family) { return QFontDatabase::isFixedPitch(family); });
  for (const QString& family : families) {
    QFont candidate = fixed;
    candidate.setFamilies({family});
    if (has_equal_cells(candidate)) return candidate;
  }
  // With no suitable family the fixed font is used after all; each cell is drawn at its own
  // position, so the columns still line up.
  return fixed;
}

}  // namespace

// libvterm's screen callbacks: they only note what changed; painting comes later.
struct ConsoleHostVTermCallbacks {
  // The user pointer must be the ConsoleHost that set_up_vterm() registers; each callback gets
  // back to its window through this cast.
  static ConsoleHost* host(void* user) { return static_cast<ConsoleHost*>(user); }

  static int damage(VTermRect rect, void* user) {
    host(user)->mark_cells(rect.start_row, rect.end_row, rect.start_col, rect.end_col);
    return 1;
  }
  static int move_cursor(VTermPos pos, VTermPos, int visible, void* user) {
    host(user)->move_cursor(pos.row, pos.col, visible != 0);
    return 1;
  }
  static int set_property(VTermProp property, VTermValue* value, void* user) {
    // Only the visibility changes here, so the position is passed on as it was.
    if (property == VTERM_PROP_CURSORVISIBLE) {
      ConsoleHost* console = host(user);
      console->move_cursor(console->cursor_row_, console->cursor_column_, value->boolean != 0);
    }
    return 1;
  }
  // Besides keys, libvterm's own replies to the program's queries, such as a cursor position
  // report, leave through here.
  static void output(const char* bytes, size_t length, void* user) {
    host(user)->pty_->write(QByteArrayView(bytes, static_cast<qsizetype>(length)));
  }

  // Without a moverect callback libvterm reports scrolled areas as damage, and without the
  // scrollback callbacks lines that leave the top are not kept.
  static constexpr VTermScreenCallbacks kScreen{
      .damage = damage,
      .moverect = nullptr,
      .movecursor = move_cursor,
      .settermprop = set_property,
      .bell = nullptr,
      .resize = nullptr,
      .sb_pushline = nullptr,
      .sb_popline = nullptr,
  };
};

void ConsoleHost::VTermDeleter::operator()(VTerm* vterm) const {
  vterm_free(vterm);
}

// The order matters: the font gives the cell size that the fixed window size is computed from, and
// screen_ must be set before received() can reach feed().
ConsoleHost::ConsoleHost(int master_fd, const QString& title, QWidget* parent)
    : QWidget(parent),
      vterm_(vterm_new(kRows, kColumns)),
      pty_(std::make_unique<PtyMaster>(master_fd)),
      hooks_(ConsoleHostHooks::from_environment()) {
  setWindowTitle(title);
  set_up_font();
  setFixedSize(kColumns * cell_width_ + 2 * kMargin, kRows * cell_height_ + 2 * kMargin);
  setFocusPolicy(Qt::StrongFocus);
  // Qt then skips clearing the background, so paintEvent must fill the whole area it is given.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_InputMethodEnabled);
  set_up_vterm();
  connect(pty_.get(), &PtyMaster::received, this, &ConsoleHost::feed);
  connect(pty_.get(), &PtyMaster::output_ended, this, &ConsoleHost::finish);
}

// Defined here, where PtyMaster is a complete type, as the unique_ptr needs that to delete it.
ConsoleHost::~ConsoleHost() = default;

void ConsoleHost::set_up_font() {
  setFont(console_font());
  font_ = font();
  bold_font_ = font_;
  bold_font_.setBold(true);
  const QFontMetrics metrics(font_);
  // This one width serves all columns, for regular and bold text alike.
  cell_width_ = std::max(1, metrics.horizontalAdvance(QLatin1Char('M')));
  cell_height_ = std::max(1, metrics.height());
  ascent_ = metrics.ascent();
}

void ConsoleHost::set_up_vterm() {
  vterm_set_utf8(vterm_.get(), 1);
  vterm_output_set_callback(vterm_.get(), &ConsoleHostVTermCallbacks::output, this);
  screen_ = vterm_obtain_screen(vterm_.get());
  vterm_screen_set_callbacks(screen_, &ConsoleHostVTermCallbacks::kScreen, this);
  // Damage is gathered over a whole read and reported by the flush in feed().
  vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_SCROLL);
  // The reset comes last, so what it reports about the cursor and the screen already reaches the
  // callbacks.
  vterm_screen_reset(screen_, 1);
}

// libvterm keeps its parser state between calls, so an escape sequence or a UTF-8 character may be
// split over two reads. The flush delivers the merged damage, without which changes could stay
// unpainted.
void ConsoleHost::feed(const QByteArray& bytes) {
  vterm_input_write(vterm_.get(), bytes.constData(), static_cast<size_t>(bytes.size()));
  vterm_screen_flush_damage(screen_);
  mark_cursor_moves();
}

void ConsoleHost::finish() {
  // Set before the hooks run, because grab() paints the window and paint_cursor() tests this flag;
  // the screenshot therefore shows no cursor.
  finished_ = true;
  update(cell_rect(cursor_row_, cursor_column_));  // the cursor goes with the program
  run_hooks();
  emit output_ended();
  if (hooks_.exit_when_done) close();
}

void ConsoleHost::run_hooks() {
  if (!hooks_.screenshot_file.isEmpty()) save_png_atomically(hooks_.screenshot_file, grab());
  if (!hooks_.screen_file.isEmpty()) save_text_atomically(hooks_.screen_file, screen_text());
}

QRect ConsoleHost::cell_rect(int row, int column) const {
  return QRect(kMargin + column * cell_width_, kMargin + row * cell_height_, cell_width_,
               cell_height_);
}

void ConsoleHost::mark_cells(int start_row, int end_row, int start_column, int end_column) {
  // The end row and column are exclusive, hence the -1: rows 0 to 1 and columns 0 to 80 give the
  // rectangle from cell 0 to cell 79 of the first row.
  update(cell_rect(start_row, start_column).united(cell_rect(end_row - 1, end_column - 1)));
}

// Only notes the new state; feed() asks for the repaint through mark_cursor_moves() once the read
// is processed.
void ConsoleHost::move_cursor(int row, int column, bool visible) {
  cursor_row_ = row;
  cursor_column_ = column;
  cursor_visible_ = visible;
}

// The cursor moves many times in one read; the cells it left and reached are marked
// once, afterwards.
void ConsoleHost::mark_cursor_moves() {
  // Both cells are marked even when the cursor stayed put, so a change of visibility alone is
  // painted too.
  update(cell_rect(painted_cursor_row_, painted_cursor_column_));
  update(cell_rect(cursor_row_, cursor_column_));
  painted_cursor_row_ = cursor_row_;
  painted_cursor_column_ = cursor_column_;
}

QString ConsoleHost::screen_text() const {
  QString text;
  for (int row = 0; row < kRows; ++row) {
    text += row_text(row);
    text += QLatin1Char('\n');
  }
  return text;
}

// A double-width character adds its glyphs once but covers two columns, so a position in the line
// need not equal a column. Blank cells become spaces, which keeps later text in place until the
// trailing ones are cut.
QString ConsoleHost::row_text(int row) const {
  QString line;
  for (int column = 0; column < kColumns;) {
    const VTermScreenCell cell = cell_at(screen_, row, column);
    const QString glyphs = cell.chars[0] == kRightHalf ? QString() : cell_glyphs(cell);
    line += glyphs.isEmpty() ? QStringLiteral(" ") : glyphs;
    column += cell_span(cell, column);
  }
  while (line.endsWith(QLatin1Char(' '))) line.chop(1);
  return line;
}

void ConsoleHost::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  // This also paints the margins, which belong to no cell.
  painter.fillRect(event->rect(), kBackground);
  for (int row = 0; row < kRows; ++row) {
    const QRect line(0, cell_rect(row, 0).top(), width(), cell_height_);
    if (event->rect().intersects(line)) paint_row(painter, row);
  }
  // Drawn last, as the row's cell backgrounds would otherwise cover the bar.
  paint_cursor(painter);
}

void ConsoleHost::paint_row(QPainter& painter, int row) {
  for (int column = 0; column < kColumns;) column += paint_cell(painter, row, column);
}

// Paints one cell and returns how many columns it covers.
int ConsoleHost::paint_cell(QPainter& painter, int row, int column) {
  const VTermScreenCell cell = cell_at(screen_, row, column);
  const int span = cell_span(cell, column);
  // The marker is not a character and must not reach cell_glyphs().
  if (cell.chars[0] == kRightHalf) return span;
  const CellColours colours = cell_colours(screen_, cell);
  QRect box = cell_rect(row, column);
  box.setWidth(span * cell_width_);
  // Filled before the test for a blank, since an empty cell can still have a background colour.
  painter.fillRect(box, colours.background);
  const QString glyphs = cell_glyphs(cell);
  if (glyphs.isEmpty() || glyphs == QStringLiteral(" ")) return span;
  painter.setFont(cell.attrs.bold ? bold_font_ : font_);
  painter.setPen(colours.foreground);
  // drawText() takes the baseline rather than the top, hence the ascent.
  painter.drawText(box.left(), box.top() + ascent_, glyphs);
  return span;
}

// A console's cursor: a bar along the bottom of its cell, while the program runs.
void ConsoleHost::paint_cursor(QPainter& painter) {
  if (!cursor_visible_ || finished_) return;
  const QRect cell = cell_rect(cursor_row_, cursor_column_);
  const int thickness = std::max(2, cell_height_ / 6);
  // QRect's bottom() is the last row inside, so a cell with top 4 and height 18 has bottom 21; a
  // bar 3 thick starts at 19 and covers 19 to 21.
  painter.fillRect(cell.left(), cell.bottom() + 1 - thickness, cell.width(), thickness,
                   kForeground);
}

void ConsoleHost::keyPressEvent(QKeyEvent* event) {
  // Once the terminal is closed or has ended, or when the key has no meaning for it, the event
  // gets Qt's default handling.
  if (!pty_->is_open() || pty_->has_ended() || !send_key_to_vterm(vterm_.get(), *event)) {
    QWidget::keyPressEvent(event);
    return;
  }
  event->accept();
}

void ConsoleHost::inputMethodEvent(QInputMethodEvent* event) {
  if (pty_->is_open() && !pty_->has_ended()) {
    // Only committed text is sent; text still being composed is not shown or passed on.
    send_text_to_vterm(vterm_.get(), event->commitString());
  }
  event->accept();
}

void ConsoleHost::closeEvent(QCloseEvent* event) {
  // The close() in finish() comes through here as well, so the master is closed on either way out.
  pty_->close();
  event->accept();
}
