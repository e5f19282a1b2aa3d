/*
 * Places items from left to right and starts a new line when the next one would pass the right
 * edge. One routine, arrange(), both measures and places, so the height reported for a width
 * matches the geometry applied at that width. Empty items, such as those of hidden widgets, take
 * neither room nor spacing.
 */
#include "app/FlowLayout.h"

#include <QWidget>

#include <algorithm>

namespace tavro {

FlowLayout::FlowLayout(int horizontalSpacing, int verticalSpacing, QWidget *parent)
    : QLayout(parent), horizontal_(horizontalSpacing), vertical_(verticalSpacing) {
    // Replaces the margins that the style would otherwise supply.
    setContentsMargins(0, 0, 0, 0);
}

// QLayout leaves its items to the subclass. takeAt(0) returns null once the list is empty, which
// ends the loop; the widgets belong to their parent and are not deleted here.
FlowLayout::~FlowLayout() {
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem *item) { items_.append(item); }

int FlowLayout::count() const { return int(items_.size()); }

QLayoutItem *FlowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_[index] : nullptr;
}

QLayoutItem *FlowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const { return {}; }

bool FlowLayout::hasHeightForWidth() const { return true; }

// The rectangle's height of 0 does no harm, as arrange() reads only its position and width.
int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
    // The widest item alone on its line.
    QSize size;
    for (const QLayoutItem *item : items_)
        if (!item->isEmpty())
            size = size.expandedTo(item->minimumSize());
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize FlowLayout::sizeHint() const {
    // Everything on one line.
    int width = 0;
    int height = 0;
    int shown = 0;
    for (const QLayoutItem *item : items_) {
        if (item->isEmpty())
            continue;
        const QSize hint = item->sizeHint();
        // The gap is added from the second shown item on: widths 40 and 40 with spacing 8 give 88.
        width += hint.width() + (shown++ > 0 ? horizontal_ : 0);
        height = std::max(height, hint.height());
    }
    const QMargins margins = contentsMargins();
    return {width + margins.left() + margins.right(), height + margins.top() + margins.bottom()};
}

void FlowLayout::setGeometry(const QRect &rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect &rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    // Break the items into lines first, then place each line with its items centred vertically.
    struct Line {
        QList<QLayoutItem *> items;
        int height = 0;
    };
    QList<Line> lines(1);
    int x = 0;
    for (QLayoutItem *item : items_) {
        if (item->isEmpty())
            continue;
        const QSize hint = item->sizeHint();
        Line &line = lines.last();
        // With width 100, spacing 8 and hints of 40, 40 and 30, the first two reach 88, and 88 + 8
        // + 30 = 126 moves the third to a new line. An item wider than the area still gets a line,
        // since an empty line takes any item.
        if (!line.items.isEmpty() && x + horizontal_ + hint.width() > area.width()) {
            lines.append(Line());
            x = 0;
        }
        Line &current = lines.last();
        x += (current.items.isEmpty() ? 0 : horizontal_) + hint.width();
        current.items.append(item);
        current.height = std::max(current.height, hint.height());
    }
    int y = area.top();
    bool first = true;
    for (const Line &line : lines) {
        if (line.items.isEmpty())
            continue;
        if (!first)
            y += vertical_;
        first = false;
        int left = area.left();
        for (QLayoutItem *item : line.items) {
            const QSize hint = item->sizeHint();
            // An item too wide for the area is narrowed to it instead of running past the edge.
            const int width = std::min(hint.width(), area.width());
            if (apply)
                item->setGeometry(QRect(left, y + (line.height - hint.height()) / 2, width, hint.height()));
            left += width + horizontal_;
        }
        y += line.height;
    }
    // `y` started below the top margin, so both margins are added back: lines of 20 and 30 with
    // spacing 6 and no margins give 56.
    const QMargins margins = contentsMargins();
    return y - area.top() + margins.top() + margins.bottom();
}

} // namespace tavro
