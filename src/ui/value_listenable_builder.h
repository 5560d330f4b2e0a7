#pragma once
// Observable values and the views that rebuild over two or three of them. A builder listens to its
// values as one: whenever any of them notifies, it calls its build function with the current value
// of each and shows what it returns (the same widget again keeps it).
#include "core/value_notifier.h"

#include <QObject>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <tuple>
#include <utility>

namespace tarnix {

template <typename... T> class ValueListenableBuilder : public QWidget {
public:
    // (parent to build in, the current values, the fixed child) -> the widget to show.
    using Builder = std::function<QWidget*(QWidget* parent, const T&... values, QWidget* child)>;

    ValueListenableBuilder(ValueNotifier<T>&... values, Builder builder, QWidget* child = nullptr,
                           QWidget* parent = nullptr)
        : QWidget(parent)
        , m_values(&values...)
        , m_builder(std::move(builder))
        , m_child(child) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        if (m_child)
            m_child->setParent(this);
        std::apply([this](auto*... v) { (connectTo(v), ...); }, m_values);
        rebuild();
    }

    QWidget* built() const { return m_built; }
    int buildCount() const { return m_builds; }

    void rebuild() {
        QWidget* next = std::apply(
            [this](auto*... v) { return m_builder(this, v->value()..., m_child.data()); }, m_values);
        ++m_builds;
        if (next == m_built)
            return;
        if (m_built && m_built != m_child)
            m_built->deleteLater();
        m_built = next;
        if (next) {
            layout()->addWidget(next);
            next->show();
        }
    }

private:
    void connectTo(ValueNotifierBase* v) {
        QObject::connect(v, &ValueNotifierBase::changed, this, [this] { rebuild(); });
    }

    std::tuple<ValueNotifier<T>*...> m_values;
    Builder m_builder;
    QPointer<QWidget> m_child;
    QPointer<QWidget> m_built;
    int m_builds = 0;
};

template <typename A, typename B> using DualValueListenableBuilder = ValueListenableBuilder<A, B>;
template <typename A, typename B, typename C>
using TripleValueListenableBuilder = ValueListenableBuilder<A, B, C>;

} // namespace tarnix
