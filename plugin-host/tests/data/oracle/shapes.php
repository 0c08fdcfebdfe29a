<?php
namespace Shapes;

use InvalidArgumentException;

interface Shape { public function area(): float; }

final class Circle implements Shape {
    public function __construct(private float $radius) {
        if ($radius < 0) { throw new InvalidArgumentException("negative"); }
    }
    public function area(): float { return M_PI * $this->radius ** 2; }
}

function total(array $shapes): float {
    $sum = 0.0;
    foreach ($shapes as $s) { $sum += $s->area(); }
    return $sum;
}
?>
<p>Total: <?= total([new Circle(1.0)]) ?></p>
