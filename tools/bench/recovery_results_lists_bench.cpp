// The results page of the real window, offscreen, with 100,000 entries in one folder: each case
// times from the input event to the next rendered frame. The application's answer to a click
// or a sort (new rows posted into the window's model) runs inside the timing, as the shell
// applies it; sorting itself is the worker's and is prepared beforehand.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <algorithm>
#include <array>
#include <memory>

#include "apps/recovery/shell/window_setup.hpp"
#include "apps/recovery/ui/backend/ui_globals.hpp"

namespace {

constexpr int kRows = 100000;

std::vector<apps::FileRow> make_rows() {
    std::vector<apps::FileRow> rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
        bool folder = i % 10 == 0;
        apps::FileRow row;
        row.name = QStringLiteral("照片 %1.jpg").arg(i, 6, 10, QLatin1Char('0'));
        row.type_text = QStringLiteral("JPEG 图像");
        row.size_text = folder ? QString() : QStringLiteral("%1 KB").arg(i * 7919 % 900 + 1);
        row.modified_text = QStringLiteral("2024-05-%1 10:00").arg(i * 31 % 28 + 1, 2, 10,
                                                                   QLatin1Char('0'));
        row.kind = folder ? QStringLiteral("folder") : QStringLiteral("image");
        row.is_folder = folder;
        rows.push_back(std::move(row));
    }
    return rows;
}

QQuickItem* child(QObject* root, const char* name) {
    auto* item = root->findChild<QQuickItem*>(QString::fromLatin1(name));
    if (item == nullptr) qFatal("no item %s", name);
    return item;
}

struct Scene {
    QQmlEngine engine;
    apps::UiGlobals& globals = apps::attach_ui_globals(engine);
    apps::MainWindow& contract = globals.main_window;
    std::unique_ptr<QQuickWindow> window;
    std::vector<apps::FileRow> base = make_rows();
    // The rows as the worker posts them for each sort column.
    std::array<std::vector<apps::FileRow>, 3> sorted;
    // The next answer to a sort, copied before the timing starts (the worker hands its rows over).
    std::vector<apps::FileRow> pending;
    int selected = -1;

    Scene() {
        apps::set_up_globals(globals);
        QString error;
        window.reset(apps::create_window(engine, error));
        if (!window) qFatal("%s", qPrintable(error));
        window->resize(1240, 780);
        window->show();
        contract.set_page(2);
        contract.set_session_active(true);
        contract.set_crumbs({QStringLiteral("全部"), QStringLiteral("照片")});
        contract.files()->set_rows(base);
        for (int column = 0; column < 3; ++column) {
            sorted[static_cast<std::size_t>(column)] = base;
            auto key = [column](const apps::FileRow& row) {
                return column == 0 ? row.name : column == 1 ? row.size_text : row.modified_text;
            };
            std::stable_sort(sorted[static_cast<std::size_t>(column)].begin(),
                             sorted[static_cast<std::size_t>(column)].end(),
                             [&](const auto& a, const auto& b) { return key(a) < key(b); });
        }
        // The application's answers.
        QObject::connect(&contract, &apps::MainWindow::entryClicked, &contract,
                         [this](int index, bool, bool) { select(index); });
        QObject::connect(&contract, &apps::MainWindow::sortBy, &contract, [this](int column) {
            contract.set_sort_column(column);
            contract.files()->set_rows(std::move(pending));
        });
        frame();
    }
    void select(int index) {
        if (selected >= 0) {
            apps::FileRow row = contract.files()->rows()[static_cast<std::size_t>(selected)];
            row.selected = false;
            contract.files()->set_row(static_cast<std::size_t>(selected), row);
        }
        apps::FileRow row = contract.files()->rows()[static_cast<std::size_t>(index)];
        row.selected = true;
        contract.files()->set_row(static_cast<std::size_t>(index), row);
        selected = index;
    }
    void frame() {
        QCoreApplication::processEvents();
        window->grabWindow();
    }
    QQuickItem* view() { return child(window.get(), "listing")->property("item").value<QQuickItem*>(); }
    QQuickItem* flickable() {
        QQuickItem* v = view();
        return contract.grid_view() ? v : child(v, "list");
    }
    void click_at(QQuickItem* item, QPointF local) {
        const QPointF scene = item->mapToScene(local);
        const QPointF global = window->mapToGlobal(scene);
        QMouseEvent press(QEvent::MouseButtonPress, scene, scene, global, Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window.get(), &press);
        QMouseEvent release(QEvent::MouseButtonRelease, scene, scene, global, Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window.get(), &release);
    }
    QQuickItem* entry_item(int index) {
        QQuickItem* found = nullptr;
        QMetaObject::invokeMethod(flickable(), "itemAtIndex", Q_RETURN_ARG(QQuickItem*, found),
                                  Q_ARG(int, index));
        if (found == nullptr) qFatal("row %d not in view", index);
        return found;
    }
    QQuickItem* header_cell(int column) {
        for (QQuickItem* cell : view()->childItems().front()->childItems())
            if (cell->property("column").isValid() && cell->property("column").toInt() == column)
                return cell;
        qFatal("no header cell %d", column);
    }
    void show_grid(bool grid) {
        contract.set_grid_view(grid);
        frame();
    }
};

Scene* the_scene = nullptr;

// A press on one of two entries in turn, so every click moves the selection.
void click_case(benchmark::State& state, bool grid) {
    Scene& s = *the_scene;
    s.show_grid(grid);
    s.flickable()->setProperty("contentY", grid ? 150.0 * 2000 : 31.0 * 50000);
    s.frame();
    const int first = s.view()->property("shownRow").toInt() + 1;
    int turn = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QQuickItem* item = s.entry_item(first + (turn++ % 2) * 2);
        state.ResumeTiming();
        s.click_at(item, {40, 15});
        s.frame();
    }
    if (s.selected < 0) state.SkipWithError("the click raised nothing");
}
void BM_ClickTree(benchmark::State& state) { click_case(state, false); }
void BM_ClickGrid(benchmark::State& state) { click_case(state, true); }
BENCHMARK(BM_ClickTree)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_ClickGrid)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_SortColumn(benchmark::State& state) {
    Scene& s = *the_scene;
    s.show_grid(false);
    const int column = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        // From the opposite order, so every column's answer moves nearly every row.
        s.contract.set_sort_column(-1);
        s.contract.files()->set_rows({s.base.rbegin(), s.base.rend()});
        s.frame();
        QQuickItem* cell = s.header_cell(column);
        s.pending = s.sorted[static_cast<std::size_t>(column)];
        state.ResumeTiming();
        s.click_at(cell, {10, 15});
        s.frame();
    }
}
BENCHMARK(BM_SortColumn)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SwitchGridTree(benchmark::State& state) {
    Scene& s = *the_scene;
    s.show_grid(false);
    s.flickable()->setProperty("contentY", 31.0 * 40000);
    s.frame();
    QQuickItem* buttons = child(s.window.get(), "viewSwitch");
    for (auto _ : state) {
        QQuickItem* button = buttons->childItems().at(s.contract.grid_view() ? 0 : 1);
        s.click_at(button, {15, 13});
        s.frame();
    }
}
BENCHMARK(BM_SwitchGridTree)->Unit(benchmark::kMillisecond)->Iterations(20);

void scroll_case(benchmark::State& state, bool grid) {
    Scene& s = *the_scene;
    s.show_grid(grid);
    QQuickItem* flick = s.flickable();
    double y = 0;
    const double end = flick->property("contentHeight").toDouble() - 2 * flick->height();
    for (auto _ : state) {
        y += flick->height();
        if (y > end) y = 0;
        flick->setProperty("contentY", y);
        s.frame();
    }
}
void BM_ScrollPageTree(benchmark::State& state) { scroll_case(state, false); }
void BM_ScrollPageGrid(benchmark::State& state) { scroll_case(state, true); }
BENCHMARK(BM_ScrollPageTree)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_ScrollPageGrid)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_QUICK_BACKEND", "software", 0);
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    auto instance = std::make_unique<Scene>();
    the_scene = instance.get();
    benchmark::RunSpecifiedBenchmarks();
    instance.reset();
    benchmark::Shutdown();
    return 0;
}
