// The line list of a multi-line text box, the counterpart of a memo's
// Lines: a list of lines that the program appends to, replaces and clears,
// shown in a QPlainTextEdit. The list is the box's content: an empty box has
// no line, a box holding one empty line has one. The box stays editable;
// what the user types becomes the list again, and the edit handler hears of
// it (the program's own changes are not reported).
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <functional>

class MemoLines {
 public:
  explicit MemoLines(QPlainTextEdit* box);
  MemoLines(const MemoLines&) = delete;
  MemoLines& operator=(const MemoLines&) = delete;

  void Clear();
  void Add(const QString& line);
  int Count() const { return static_cast<int>(lines_.size()); }
  const QString& Line(int index) const { return lines_.at(index); }
  // Precondition: Count() > 0.
  void SetLast(const QString& line);
  // Replaces the whole list.
  void Assign(const QStringList& lines);
  const QStringList& Lines() const { return lines_; }
  // Called with the new list after each edit by the user.
  void SetUserEditHandler(std::function<void(const QStringList&)> handler) {
    user_edit_ = std::move(handler);
  }

 private:
  void Show();
  void TakeUserEdit();

  QPlainTextEdit* box_;
  QStringList lines_;
  bool updating_ = false;
  std::function<void(const QStringList&)> user_edit_;
};
