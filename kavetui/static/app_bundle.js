// Stand-in for the built web application: shows the product's name in the page's root element.
(function () {
  "use strict";
  var root = document.getElementById("root");
  if (!root) return;
  var main = document.createElement("main");
  main.className = "kavet-shell";
  var title = document.createElement("h1");
  title.textContent = document.title;
  var art = document.createElement("img");
  art.src = "assets/general_planet_1.svg";
  art.alt = "";
  art.width = 160;
  main.appendChild(art);
  main.appendChild(title);
  root.appendChild(main);
})();
