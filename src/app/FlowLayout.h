#pragma once
// A row of widgets that wraps onto further lines when the width runs out, so that a row of
// controls stays whole at the window's smallest size. Items keep their size hints and line up
// at the leading edge, centred vertically within their line.
#include <QLayout>
#include <QList>

namespace tavro {

class FlowLayout : public QLayout {
public:
    explicit FlowLayout(int horizontalSpacing, int verticalSpacing, QWidget *parent = nullptr);
    ~FlowLayout() override;

    void addItem(QLayoutItem *item) override;
    int count() const override;
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect &rect) override;

private:
    // Lays the items out in `rect` (only measures when `apply` is false); returns the height used.
    int arrange(const QRect &rect, bool apply) const;

    QList<QLayoutItem *> items_;
    int horizontal_;
    int vertical_;
};

} // namespace tavro
