#include "apps/recovery/shell/tests/layout/layout_walk.hpp"

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace apps::testing {

namespace {

// Rounding and antialiasing: a pixel either way is no fault.
constexpr qreal kSlack = 1.0;
// Two boxes share more than a sliver.
constexpr qreal kOverlap = 2.0;

struct Drawn {
    QQuickItem* item = nullptr;
    QRectF box;        // the item's own box, window coordinates
    QRectF clip;       // where its clipping ancestors let it draw
    QRectF fixed_clip; // the same, leaving out views that scroll (a row half scrolled out is fine)
    QRectF view;       // where the views that scroll it show it, else the window
    qreal opacity = 1;
};

bool inherits(const QQuickItem* item, const char* type) { return item->inherits(type); }

// Children in the order they are painted: stacking value first, then declaration order.
std::vector<QQuickItem*> paint_order(QQuickItem* item) {
    std::vector<QQuickItem*> children;
    for (QQuickItem* child : item->childItems()) children.push_back(child);
    std::stable_sort(children.begin(), children.end(),
                     [](const QQuickItem* a, const QQuickItem* b) { return a->z() < b->z(); });
    return children;
}

void collect(QQuickItem* item, const QRectF& clip, const QRectF& fixed_clip, const QRectF& view,
             qreal opacity, std::vector<Drawn>& out) {
    if (!item->isVisible()) return;
    opacity *= item->opacity();
    if (opacity < 0.01) return;
    const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    QRectF inner_clip = clip;
    QRectF inner_fixed = fixed_clip;
    QRectF inner_view = view;
    if (inherits(item, "QQuickFlickable") && item->clip()) {
        // Along a direction it scrolls, a view shows part of its content; along one it does not
        // scroll, what it cuts stays cut.
        constexpr qreal kFar = 1e6;
        QRectF scrolled(-kFar, -kFar, 2 * kFar, 2 * kFar);
        QRectF fixed = scrolled;
        if (item->property("contentWidth").toReal() > item->width() + kSlack) {
            scrolled.setLeft(box.left());
            scrolled.setRight(box.right());
        } else {
            fixed.setLeft(box.left());
            fixed.setRight(box.right());
        }
        if (item->property("contentHeight").toReal() > item->height() + kSlack) {
            scrolled.setTop(box.top());
            scrolled.setBottom(box.bottom());
        } else {
            fixed.setTop(box.top());
            fixed.setBottom(box.bottom());
        }
        inner_view = view.intersected(scrolled);
        inner_fixed = fixed_clip.intersected(fixed);
    } else if (item->clip()) {
        inner_fixed = fixed_clip.intersected(box);
    }
    if (item->clip()) inner_clip = clip.intersected(box);
    const std::vector<QQuickItem*> children = paint_order(item);
    auto child = children.begin();
    for (; child != children.end() && (*child)->z() < 0; ++child)
        collect(*child, inner_clip, inner_fixed, inner_view, opacity, out);
    out.push_back({item, box, clip, fixed_clip, view, opacity});
    for (; child != children.end(); ++child)
        collect(*child, inner_clip, inner_fixed, inner_view, opacity, out);
}

bool is_ancestor(const QQuickItem* maybe, const QQuickItem* item) {
    for (const QQuickItem* at = item->parentItem(); at != nullptr; at = at->parentItem())
        if (at == maybe) return true;
    return false;
}

bool is_text(const QQuickItem* item) { return inherits(item, "QQuickText"); }

QColor rectangle_color(const QQuickItem* item) { return item->property("color").value<QColor>(); }

bool is_opaque_cover(const Drawn& d) {
    return inherits(d.item, "QQuickRectangle") && rectangle_color(d.item).alpha() == 255 &&
           d.opacity > 0.99;
}

// A see-through layer over the whole window: what lies below it waits for the dialog above.
bool is_scrim(const Drawn& d, const QRectF& window) {
    if (!inherits(d.item, "QQuickRectangle")) return false;
    const int alpha = rectangle_color(d.item).alpha();
    return alpha > 0 && alpha < 255 && d.box.contains(window.adjusted(kSlack, kSlack, -kSlack, -kSlack));
}

bool draws_something(const QQuickItem* item) {
    return is_text(item) || inherits(item, "QQuickRectangle") || inherits(item, "QQuickImage") ||
           inherits(item, "QQuickShape") || inherits(item, "QQuickCanvasItem");
}

std::string describe(const QQuickItem* item) {
    std::string path;
    int named = 0;
    for (const QQuickItem* at = item; at != nullptr && named < 3; at = at->parentItem()) {
        if (at->objectName().isEmpty()) continue;
        path = at->objectName().toStdString() + (path.empty() ? "" : "/" + path);
        ++named;
    }
    if (path.empty()) path = item->metaObject()->className();
    return path;
}

std::string where(const QRectF& r) {
    return "at " + std::to_string(std::lround(r.x())) + "," + std::to_string(std::lround(r.y())) +
           " " + std::to_string(std::lround(r.width())) + "x" +
           std::to_string(std::lround(r.height()));
}

std::string text_of(const QQuickItem* item) {
    QString text = item->property("text").toString();
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (text.size() > 80) text = text.left(77) + QStringLiteral("...");
    return "\"" + text.toStdString() + "\"";
}

// The part of a text's box its glyphs take, after its alignment.
QRectF content_box(const Drawn& d) {
    const QQuickItem* item = d.item;
    if (item->property("truncated").toBool()) return d.box;
    const qreal w = item->property("contentWidth").toReal();
    const qreal h = item->property("contentHeight").toReal();
    const int h_align = item->property("effectiveHorizontalAlignment").toInt();
    const int v_align = item->property("verticalAlignment").toInt();
    qreal x = d.box.x();
    if (h_align & Qt::AlignRight) x = d.box.right() - w;
    if (h_align & Qt::AlignHCenter) x = d.box.center().x() - w / 2;
    qreal y = d.box.y();
    if (v_align & Qt::AlignBottom) y = d.box.bottom() - h;
    if (v_align & Qt::AlignVCenter) y = d.box.center().y() - h / 2;
    return {x, y, w, h};
}

bool within(const QRectF& inner, const QRectF& outer) {
    return inner.left() >= outer.left() - kSlack && inner.top() >= outer.top() - kSlack &&
           inner.right() <= outer.right() + kSlack && inner.bottom() <= outer.bottom() + kSlack;
}

bool overlaps(const QRectF& a, const QRectF& b) {
    const QRectF shared = a.intersected(b);
    return shared.width() > kOverlap && shared.height() > kOverlap;
}

// A label cut short may stand when the pointer resting on it shows the whole text.
bool has_tooltip(const QQuickItem* text) {
    const QQuickItem* parent = text->parentItem();
    if (parent == nullptr) return false;
    for (const QQuickItem* sibling : parent->childItems())
        if (QByteArray(sibling->metaObject()->className()).contains("TooltipArea") &&
            sibling->property("tooltipEnabled").toBool() &&
            sibling->property("tooltip").toString() == text->property("text").toString())
            return true;
    return false;
}

bool in_button(const QQuickItem* item) {
    int depth = 0;
    for (const QQuickItem* at = item->parentItem(); at != nullptr && depth < 3;
         at = at->parentItem(), ++depth)
        if (QByteArray(at->metaObject()->className()).contains("Button")) return true;
    return false;
}

void check_text(const Drawn& d, std::vector<std::string>& faults) {
    const QQuickItem* item = d.item;
    const std::string name = text_of(item) + " (" + describe(item) + ") " + where(d.box);
    const bool elided = item->property("truncated").toBool();
    // What lies outside the view that scrolls it is the view's business (its scroll bar's).
    const QRectF content = content_box(d).intersected(d.view);
    if (content.isEmpty()) return;
    const QRectF glyphs = content_box(d);
    if (!elided && glyphs.width() > d.box.width() + kSlack)
        faults.push_back("wider than its box without an ellipsis: " + name);
    if (!elided && glyphs.height() > d.box.height() + 3)
        faults.push_back("taller than its box: " + name);
    if (elided && in_button(item) && !has_tooltip(item)) faults.push_back("button label cut: " + name);
    const int size = item->property("font").value<QFont>().pixelSize();
    if (elided && d.box.width() < size)
        faults.push_back("cut to almost nothing: " + name);
    if (content.intersected(d.fixed_clip).isEmpty())
        faults.push_back("hidden by its container: " + name);
    else if (!within(content, d.fixed_clip))
        faults.push_back("cut by its container: " + name);
}

void check_scroll_bar(const Drawn& d, std::vector<std::string>& faults) {
    const QQuickItem* view = d.item;
    if (!view->property("interactive").toBool()) return;
    const qreal content = view->property("contentHeight").toReal();
    if (content <= view->height() + kSlack || d.clip.intersected(d.box).isEmpty()) return;
    // What the reader sees is the bar's handle: a bar shown with a see-through handle is not seen.
    for (const QQuickItem* child : view->childItems()) {
        if (!inherits(child, "QQuickScrollBar") || !child->isVisible() ||
            child->property("orientation").toInt() != Qt::Vertical)
            continue;
        const auto* handle = child->property("contentItem").value<QQuickItem*>();
        if (handle != nullptr && handle->isVisible() && handle->height() > kSlack &&
            child->opacity() * handle->opacity() >= 0.5)
            return;
    }
    faults.push_back("scrolls with no scroll bar in sight: (" + describe(view) + ") " +
                     where(d.box) + ", content " + std::to_string(std::lround(content)) + " high");
}


const QQuickItem* ancestor_named(const QQuickItem* item, const char* name) {
    for (const QQuickItem* at = item->parentItem(); at != nullptr; at = at->parentItem())
        if (at->objectName() == QLatin1String(name)) return at;
    return nullptr;
}

bool in_file_row(const QQuickItem* item) {
    for (const QQuickItem* at = item->parentItem(); at != nullptr; at = at->parentItem())
        if (QByteArray(at->metaObject()->className()).contains("FileTableRow")) return true;
    return false;
}

// What identifies a file or an amount is never cut: a row's date whole and its name about 20
// characters wide, the imaging dialog's figures whole, and every breadcrumb level whole inside
// the breadcrumb (its view does not scroll: what it cuts is gone).
void check_identifying_text(const Drawn& d, bool below_smallest, std::vector<std::string>& faults) {
    const QQuickItem* item = d.item;
    const QString name = item->objectName();
    const bool elided = item->property("truncated").toBool();
    const std::string which = text_of(item) + " (" + describe(item) + ") " + where(d.box);
    if (in_file_row(item)) {
        if (name == QLatin1String("modified") && elided) faults.push_back("date cut: " + which);
        const QFontMetricsF metrics(item->property("font").value<QFont>());
        const qreal twenty = metrics.horizontalAdvance(QStringLiteral("Photo 2026-10-15.jpg"));
        if (name == QLatin1String("name") && d.box.width() < twenty - kSlack && !below_smallest)
            faults.push_back("name column narrower than 20 characters: " + which);
    }
    if (name == QLatin1String("status") && ancestor_named(item, "diskRow") != nullptr && elided)
        faults.push_back("imaging figures cut: " + which);
    if (const QQuickItem* crumbs = ancestor_named(item, "crumbs")) {
        const QRectF slot = crumbs->mapRectToScene(QRectF(0, 0, crumbs->width(), crumbs->height()));
        const bool last_and_elided = elided && item->property("elide").toInt() == Qt::ElideLeft &&
                                     item->property("font").value<QFont>().weight() >= QFont::DemiBold;
        if (!within(content_box(d), slot) || (elided && !last_and_elided))
            faults.push_back("breadcrumb level cut: " + which);
    }
}

// What a reader looks at or presses: a text with text, a picture, a control that takes the keys.
bool is_content(const QQuickItem* item) {
    if (is_text(item)) return !item->property("text").toString().isEmpty();
    if (inherits(item, "QQuickImage")) return !item->property("source").toUrl().isEmpty();
    return item->activeFocusOnTab();
}

// Content drawn over other content that is not its own (a control over a label, an icon over a
// text, two controls crossing): one of them is hidden in part. Texts over texts are told above.
void check_content_overlaps(const std::vector<Drawn>& drawn, std::size_t first_on_top,
                            std::vector<std::string>& faults) {
    std::vector<std::pair<std::size_t, QRectF>> content;
    for (std::size_t i = first_on_top; i < drawn.size(); ++i) {
        const Drawn& d = drawn[i];
        if (d.box.isEmpty() || !is_content(d.item)) continue;
        const QRectF shown = (is_text(d.item) ? content_box(d) : d.box).intersected(d.clip);
        if (!shown.isEmpty()) content.emplace_back(i, shown);
    }
    auto name = [](const Drawn& d, const QRectF& at) {
        return (is_text(d.item) ? text_of(d.item) + " " : std::string()) + "(" + describe(d.item) +
               ") " + where(at);
    };
    for (std::size_t a = 0; a < content.size(); ++a) {
        const Drawn& below = drawn[content[a].first];
        for (std::size_t b = a + 1; b < content.size(); ++b) {
            const Drawn& above = drawn[content[b].first];
            if (is_text(below.item) && is_text(above.item)) continue;
            if (is_ancestor(below.item, above.item) || is_ancestor(above.item, below.item)) continue;
            if (!overlaps(content[a].second, content[b].second)) continue;
            faults.push_back("drawn over: " + name(above, content[b].second) + " over " +
                             name(below, content[a].second));
        }
    }
}

// Content that spills out of its cell of a layout or a row or column into a neighbouring cell
// (a page's text running into the bar below it): the two are drawn over each other.
void check_spills(const std::vector<Drawn>& drawn, std::size_t first_on_top,
                  std::vector<std::string>& faults) {
    std::unordered_map<const QQuickItem*, const Drawn*> by_item;
    for (const Drawn& d : drawn) by_item.emplace(d.item, &d);
    for (std::size_t i = first_on_top; i < drawn.size(); ++i) {
        const Drawn& d = drawn[i];
        if (d.box.isEmpty() || !is_content(d.item)) continue;
        const QRectF shown = (is_text(d.item) ? content_box(d) : d.box).intersected(d.clip);
        if (shown.isEmpty()) continue;
        for (const QQuickItem* cell = d.item; cell->parentItem() != nullptr; cell = cell->parentItem()) {
            const QQuickItem* row = cell->parentItem();
            if (!(inherits(row, "QQuickLayout") || inherits(row, "QQuickBasePositioner")) ||
                inherits(row, "QQuickStackLayout"))
                continue;
            for (const QQuickItem* other : row->childItems()) {
                if (other == cell) continue;
                const auto found = by_item.find(other);
                if (found == by_item.end()) continue;
                const QRectF neighbour = found->second->box.intersected(found->second->clip);
                if (!overlaps(shown, neighbour)) continue;
                faults.push_back("spills into its neighbour (" + describe(other) + ") " +
                                 where(neighbour) + ": " +
                                 (is_text(d.item) ? text_of(d.item) + " " : std::string()) + "(" +
                                 describe(d.item) + ") " + where(shown));
            }
        }
    }
}

// The width of `text` on one line as a Text item with `like`'s font lays it out (font metrics
// alone measure a point-sized font apart from the laid-out text).
qreal laid_out_width(const QQuickItem* like, const QString& text) {
    QQmlComponent component(qmlEngine(like));
    component.setData("import QtQuick\nText { textFormat: Text.PlainText }", QUrl());
    std::unique_ptr<QObject> probe(component.create());
    if (!probe) return 0;
    probe->setProperty("font", like->property("font"));
    probe->setProperty("text", text);
    return probe->property("implicitWidth").toReal();
}

// The narrowest width that sets the text on two lines breaking at a space, no word cut.
qreal two_line_width(const QQuickItem* like, const QString& text) {
    const QStringList words = text.split(QLatin1Char(' '));
    qreal best = laid_out_width(like, text);
    for (qsizetype i = 1; i < words.size(); ++i)
        best = std::min(best, std::max(laid_out_width(like, words.mid(0, i).join(QLatin1Char(' '))),
                                       laid_out_width(like, words.mid(i).join(QLatin1Char(' ')))));
    return best;
}

const QQuickItem* ancestor_of_class(const QQuickItem* item, const char* type) {
    for (const QQuickItem* at = item->parentItem(); at != nullptr; at = at->parentItem())
        if (at->inherits(type)) return at;
    return nullptr;
}

bool in_secondary_button(const QQuickItem* item) {
    for (const QQuickItem* at = item->parentItem(); at != nullptr; at = at->parentItem())
        if (QByteArray(at->metaObject()->className()).startsWith("SecondaryButton")) return true;
    return false;
}

void shown_named(const QQuickItem* item, const QString& name, std::vector<const QQuickItem*>& out) {
    for (const QQuickItem* child : item->childItems()) {
        if (!child->isVisible()) continue;
        if (child->objectName() == name) out.push_back(child);
        shown_named(child, name, out);
    }
}

// The words that name an action or a step are cut only where there is no room: a toolbar
// label not while its words fit on two lines at its width, nor while other tiles of its row
// (or the row's free end) have the room it lacks; the current step's name not before the
// others' have given way; the buttons' texts never at these sizes.
void check_label_room(const Drawn& d, std::vector<std::string>& faults) {
    const QQuickItem* item = d.item;
    if (!item->property("truncated").toBool()) return;
    const QString name = item->objectName();
    const QString text = item->property("text").toString();
    const std::string which = text_of(item) + " (" + describe(item) + ") " + where(d.box);
    constexpr qreal kRoom = 2.0;
    if (name == QLatin1String("tileLabel")) {
        if (two_line_width(item, text) <= item->width() - kRoom)
            faults.push_back("cut though two lines would hold it: " + which);
        const QQuickItem* row = ancestor_of_class(item, "QQuickRowLayout");
        std::vector<const QQuickItem*> labels;
        if (row != nullptr) shown_named(row, QStringLiteral("tileLabel"), labels);
        qreal spare = 0;
        qreal end = 0;
        for (const QQuickItem* other : labels) {
            const QRectF box = other->mapRectToScene(QRectF(0, 0, other->width(), other->height()));
            end = std::max(end, box.right());
            if (other == item || other->property("truncated").toBool()) continue;
            const QString other_text = other->property("text").toString();
            // A tile keeps 56 px (48 for its label) whatever its label needs.
            spare += std::max<qreal>(0, other->width() - kRoom - std::max<qreal>(48, two_line_width(other, other_text)));
        }
        if (row != nullptr)
            spare += std::max<qreal>(0, row->mapRectToScene(QRectF(0, 0, row->width(), 0)).right() - end - 8);
        const qreal lacks = two_line_width(item, text) + kRoom - item->width();
        if (spare >= lacks)
            faults.push_back("cut while its row has the room it lacks (" + std::to_string(std::lround(lacks)) +
                             " px of " + std::to_string(std::lround(spare)) + "): " + which);
    }
    const QQuickItem* steps = ancestor_named(item, "steps");
    if (steps != nullptr && name == QLatin1String("label") &&
        item->property("font").value<QFont>().weight() >= QFont::DemiBold) {
        // The others give way down to 24 px each; a name that short keeps its width.
        constexpr qreal kStepFloor = 24.0;
        std::vector<const QQuickItem*> labels;
        shown_named(steps, QStringLiteral("label"), labels);
        for (const QQuickItem* other : labels)
            if (other != item && !other->property("truncated").toBool() && other->width() > kStepFloor + 0.5)
                faults.push_back("the current step's name cut before " + text_of(other) + ": " + which);
    }
    if (in_secondary_button(item)) faults.push_back("cut where it must be whole: " + which);
}

// Every drawn item in paint order, and the index of the first above the topmost scrim.
std::pair<std::vector<Drawn>, std::size_t> drawn_items(QQuickWindow& window) {
    const QRectF window_box(0, 0, window.width(), window.height());
    std::vector<Drawn> drawn;
    collect(window.contentItem(), window_box, window_box, window_box, 1.0, drawn);
    std::size_t first_on_top = 0;
    for (std::size_t i = 0; i < drawn.size(); ++i)
        if (is_scrim(drawn[i], window_box)) first_on_top = i + 1;
    return {std::move(drawn), first_on_top};
}

}  // namespace

std::vector<QString> texts_in_sight(QQuickWindow& window) {
    const QRectF window_box(0, 0, window.width(), window.height());
    const auto [drawn, first_on_top] = drawn_items(window);
    std::vector<QString> texts;
    for (std::size_t i = first_on_top; i < drawn.size(); ++i) {
        const Drawn& d = drawn[i];
        if (!is_text(d.item)) continue;
        if (!content_box(d).intersected(d.clip).intersected(window_box).isEmpty())
            texts.push_back(d.item->property("text").toString());
    }
    return texts;
}

std::vector<TextInSight> text_boxes_in_sight(QQuickWindow& window) {
    const QRectF window_box(0, 0, window.width(), window.height());
    const auto [drawn, first_on_top] = drawn_items(window);
    std::vector<TextInSight> texts;
    for (std::size_t i = first_on_top; i < drawn.size(); ++i) {
        const Drawn& d = drawn[i];
        if (!is_text(d.item) && !inherits(d.item, "QQuickTextEdit") && !inherits(d.item, "QQuickTextInput"))
            continue;
        if (d.item->property("text").toString().isEmpty()) continue;
        const QRectF box = content_box(d).intersected(d.clip).intersected(d.view).intersected(window_box);
        if (!box.isEmpty()) texts.push_back({d.item, box, d.opacity});
    }
    return texts;
}

bool under_scrim(QQuickWindow& window, const QQuickItem* item) {
    const auto [drawn, first_on_top] = drawn_items(window);
    for (std::size_t i = 0; i < first_on_top; ++i)
        if (drawn[i].item == item) return true;
    return false;
}

bool wholly_in_sight(QQuickWindow& window, const QQuickItem* text) {
    const QRectF window_box(0, 0, window.width(), window.height());
    const auto [drawn, first_on_top] = drawn_items(window);
    for (std::size_t i = first_on_top; i < drawn.size(); ++i)
        if (drawn[i].item == text)
            return within(content_box(drawn[i]), drawn[i].clip.intersected(window_box));
    return false;
}

std::vector<std::string> layout_faults(QQuickWindow& window, bool below_smallest) {
    const QRectF window_box(0, 0, window.width(), window.height());
    const auto [drawn, first_on_top] = drawn_items(window);

    std::vector<std::string> faults;
    std::vector<std::pair<std::size_t, QRectF>> texts;  // index and where its glyphs show
    for (std::size_t i = first_on_top; i < drawn.size(); ++i) {
        const Drawn& d = drawn[i];
        if (inherits(d.item, "QQuickFlickable")) check_scroll_bar(d, faults);
        if (!draws_something(d.item) || d.box.isEmpty()) continue;
        const bool text = is_text(d.item);
        if (text && d.item->property("text").toString().isEmpty()) continue;
        const QRectF shown = (text ? content_box(d) : d.box).intersected(d.clip);
        if (shown.isEmpty() && !text) continue;
        if (!shown.isEmpty() && !within(shown, window_box))
            faults.push_back("outside the window: " + (text ? text_of(d.item) + " " : "") + "(" +
                             describe(d.item) + ") " + where(shown));
        if (!text) continue;
        check_text(d, faults);
        check_identifying_text(d, below_smallest, faults);
        check_label_room(d, faults);
        if (!shown.isEmpty()) texts.emplace_back(i, shown);
    }
    check_content_overlaps(drawn, first_on_top, faults);
    check_spills(drawn, first_on_top, faults);
    for (const auto& [index, shown] : texts) {
        const QQuickItem* item = drawn[index].item;
        for (std::size_t j = index + 1; j < drawn.size(); ++j) {
            const Drawn& above = drawn[j];
            if (is_ancestor(above.item, item) || above.item == item) continue;
            QRectF cover = (is_text(above.item) && !above.item->property("text").toString().isEmpty())
                               ? content_box(above)
                               : (is_opaque_cover(above) ? above.box : QRectF());
            cover = cover.intersected(above.clip);
            if (cover.isEmpty() || !overlaps(shown, cover)) continue;
            const bool by_text = is_text(above.item);
            faults.push_back(std::string(by_text ? "drawn over by text " + text_of(above.item) + " ("
                                                 : "under an opaque element (") +
                             describe(above.item) + ") " + where(cover) + ": " + text_of(item) +
                             " (" + describe(item) + ") " + where(shown));
        }
    }
    return faults;
}

}  // namespace apps::testing
