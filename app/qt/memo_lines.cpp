/*
 * Keeps a list of strings and a text box's content equal in both directions. Program changes write
 * the list first, then the box with updating_ set, so that TakeUserEdit ignores the textChanged
 * they cause.
 */
#include "app/qt/memo_lines.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

MemoLines::MemoLines(QPlainTextEdit* box) : box_(box) {
  QObject::connect(box_, &QPlainTextEdit::textChanged, box_,
                   [this] { TakeUserEdit(); });
}

void MemoLines::Clear() {
  lines_.clear();
  Show();
}

void MemoLines::Add(const QString& line) {
  lines_.append(line);
  // Even an empty document holds one block, so the first line must fill that block through Show();
  // insertBlock() would leave a blank line above it.
  if (lines_.size() == 1) {
    Show();
    return;
  }
  // Appending keeps the view's position and is cheap for a long log.
  updating_ = true;
  QTextCursor cursor(box_->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertBlock();
  cursor.insertText(line);
  updating_ = false;
  box_->ensureCursorVisible();
}

void MemoLines::SetLast(const QString& line) {
  lines_.last() = line;
  updating_ = true;
  QTextCursor cursor(box_->document()->lastBlock());
  cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  cursor.insertText(line);
  updating_ = false;
}

void MemoLines::Assign(const QStringList& lines) {
  lines_ = lines;
  Show();
}

void MemoLines::Show() {
  updating_ = true;
  box_->setPlainText(lines_.join(QChar('\n')));
  updating_ = false;
}

void MemoLines::TakeUserEdit() {
  if (updating_) return;
  const QString text = box_->toPlainText();
  // Splitting an empty text would give one empty string, not an empty list.
  lines_ = text.isEmpty() ? QStringList() : text.split(QChar('\n'));
  if (user_edit_) user_edit_(lines_);
}
