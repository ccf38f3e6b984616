// The dashboard's little script: filters a table's rows by a name typed into a search box.
// Pages work without it.
"use strict";
document.addEventListener("DOMContentLoaded", function () {
  document.querySelectorAll("input[data-filter]").forEach(function (box) {
    var table = document.getElementById(box.getAttribute("data-filter"));
    if (!table) { return; }
    box.addEventListener("input", function () {
      var wanted = box.value.toLowerCase();
      table.querySelectorAll("tbody tr").forEach(function (row) {
        var name = (row.getAttribute("data-name") || "").toLowerCase();
        row.classList.toggle("hidden", wanted !== "" && name.indexOf(wanted) < 0);
      });
    });
  });
});
