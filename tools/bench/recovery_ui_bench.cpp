// The results file table with 100,000 rows, rendered offscreen: a whole new row set, one row's
// change, the rows re-sorted and a scroll by a page, each timed up to the next rendered frame.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <memory>

#include "apps/recovery/ui/backend/file_rows_model.hpp"
#include "apps/recovery/ui/backend/ui_globals.hpp"

namespace {

constexpr int kRows = 100000;

std::vector<apps::FileRow> make_rows(int generation, int count = kRows) {
    std::vector<apps::FileRow> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        bool folder = i % 10 == 0;
        apps::FileRow row;
        row.name = QStringLiteral("照片 %1-%2.jpg").arg(generation).arg(i);
        row.type_text = QStringLiteral("JPEG 图像");
        row.size_text = folder ? QString() : QStringLiteral("%1 KB").arg(i % 900 + 1);
        row.modified_text = QStringLiteral("2024-05-%1 10:00").arg(i % 28 + 1);
        row.kind = folder ? QStringLiteral("folder") : QStringLiteral("image");
        row.is_folder = folder;
        rows.push_back(std::move(row));
    }
    return rows;
}

struct Scene {
    QQmlEngine engine;
    apps::FileRowsModel model;
    std::unique_ptr<QQuickWindow> window;
    QQuickItem* table = nullptr;
    QQuickItem* list = nullptr;

    Scene() {
        apps::UiGlobals& globals = apps::attach_ui_globals(engine);
        apps::install_common_translation(globals.translator);
        QQmlComponent component(&engine);
        component.setData(
            "import QtQuick\nimport Kestrelvane.Ui\n"
            "Window { width: 1000; height: 700; visible: true\n"
            "  FileListView { objectName: \"table\"; anchors.fill: parent } }",
            QUrl());
        window.reset(qobject_cast<QQuickWindow*>(component.create()));
        if (!window) qFatal("%s", qPrintable(component.errorString()));
        table = window->findChild<QQuickItem*>("table");
        list = table->findChild<QQuickItem*>("list");
        table->setProperty("rows", QVariant::fromValue(static_cast<QObject*>(&model)));
        frame();
    }
    // Events, then one frame through the renderer.
    void frame() {
        QCoreApplication::processEvents();
        window->grabWindow();
    }
};

// Made in main and gone before the application object.
Scene* the_scene = nullptr;

Scene& scene() {
    return *the_scene;
}

void BM_ModelReset(benchmark::State& state) {
    Scene& s = scene();
    int generation = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s.model.set_rows({});
        s.frame();
        std::vector<apps::FileRow> rows = make_rows(++generation);
        state.ResumeTiming();
        s.model.set_rows(std::move(rows));
        s.frame();
    }
}
BENCHMARK(BM_ModelReset)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OneRowChange(benchmark::State& state) {
    Scene& s = scene();
    if (s.model.rowCount() != kRows) s.model.set_rows(make_rows(0));
    s.list->setProperty("contentY", 31.0 * 50000);
    s.frame();
    bool selected = false;
    for (auto _ : state) {
        apps::FileRow row = s.model.rows()[50005];
        row.selected = (selected = !selected);
        s.model.set_row(50005, row);
        s.frame();
    }
}
BENCHMARK(BM_OneRowChange)->Unit(benchmark::kMillisecond)->Iterations(50);

// The same rows in the opposite order, as a click on a column title gives.
void BM_Resort(benchmark::State& state) {
    Scene& s = scene();
    if (s.model.rowCount() != kRows) s.model.set_rows(make_rows(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<apps::FileRow> rows(s.model.rows().rbegin(), s.model.rows().rend());
        state.ResumeTiming();
        s.model.set_rows(std::move(rows));
        s.frame();
    }
}
BENCHMARK(BM_Resort)->Unit(benchmark::kMillisecond)->Iterations(5);

// A folder of 300,000 rows put in a new order as the worker's answer to a click on a column
// title gives it (where each row goes, and the selection of the new order), to the next frame.
void BM_NewOrderOfALargeFolder(benchmark::State& state) {
    constexpr int kLarge = 300000;
    Scene& s = scene();
    s.model.set_rows(make_rows(0, kLarge));
    s.frame();
    std::vector<std::uint32_t> order(kLarge);
    for (std::uint32_t i = 0; i < kLarge; ++i) order[i] = (i * 7919U) % kLarge;
    for (auto _ : state) {
        s.model.start_listing(order, {{0, 0}});
        s.frame();
    }
    s.model.set_rows({});
}
BENCHMARK(BM_NewOrderOfALargeFolder)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ScrollOnePage(benchmark::State& state) {
    Scene& s = scene();
    if (s.model.rowCount() != kRows) s.model.set_rows(make_rows(0));
    double y = 0;
    for (auto _ : state) {
        y += s.list->height();
        if (y > 31.0 * (kRows - 100)) y = 0;
        s.list->setProperty("contentY", y);
        s.frame();
    }
}
BENCHMARK(BM_ScrollOnePage)->Unit(benchmark::kMillisecond)->Iterations(50);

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
