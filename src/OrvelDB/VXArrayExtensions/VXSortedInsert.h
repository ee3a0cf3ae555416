// Sorted insertion into arrays (the sorted-insert extension group).
//
// Each operation takes an array that is already sorted by the given order and
// finds, by binary search, the first position whose element does not order
// before the object (the lower bound): an object equal to existing elements
// goes in front of them, one greater than all is appended. Logarithmic
// comparisons. Stateless; the caller guards the array.
//
// A comparison returns a negative number when its first argument orders
// before the second, zero when they are the same, a positive number after.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace VXSortedInsert {

// A comparison of (object, element) through a plain function and a context.
template <class T>
using ComparisonFunction = int (*)(const T& object, const T& element, void* context);

// One key of a sort order; a list of them is read first to last.
template <class T>
using SortDescriptor = std::function<int(const T& object, const T& element)>;

// Lower bound under `compare(object, element)`.
template <class T, class Compare>
size_t indexForInsertingObject(const std::vector<T>& array, const T& object, Compare&& compare) {
    size_t low = 0;
    size_t high = array.size();
    while (low < high) {
        size_t middle = (low + high) / 2;
        if (compare(object, array[middle]) <= 0) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return low;
}

template <class T>
size_t indexForInsertingObjectSortedUsingFunction(const std::vector<T>& array, const T& object,
                                                  ComparisonFunction<T> function, void* context) {
    return indexForInsertingObject(array, object,
                                   [&](const T& a, const T& b) { return function(a, b, context); });
}

// The first descriptor that finds the two different decides; with none
// deciding (or none given) they are the same.
template <class T>
size_t indexForInsertingObjectSortedUsingDescriptors(
    const std::vector<T>& array, const T& object,
    const std::vector<SortDescriptor<T>>& descriptors) {
    return indexForInsertingObject(array, object, [&](const T& a, const T& b) {
        for (const auto& d : descriptors) {
            int r = d(a, b);
            if (r != 0) return r;
        }
        return 0;
    });
}

// Inserts at the index the matching operation above gives; returns it.
template <class T, class Compare>
size_t insertObject(std::vector<T>& array, T object, Compare&& compare) {
    size_t at = indexForInsertingObject(array, object, compare);
    array.insert(array.begin() + static_cast<std::ptrdiff_t>(at), std::move(object));
    return at;
}

template <class T>
size_t insertObjectSortedUsingFunction(std::vector<T>& array, T object,
                                       ComparisonFunction<T> function, void* context) {
    size_t at = indexForInsertingObjectSortedUsingFunction(array, object, function, context);
    array.insert(array.begin() + static_cast<std::ptrdiff_t>(at), std::move(object));
    return at;
}

template <class T>
size_t insertObjectSortedUsingDescriptors(std::vector<T>& array, T object,
                                          const std::vector<SortDescriptor<T>>& descriptors) {
    size_t at = indexForInsertingObjectSortedUsingDescriptors(array, object, descriptors);
    array.insert(array.begin() + static_cast<std::ptrdiff_t>(at), std::move(object));
    return at;
}

}  // namespace VXSortedInsert
