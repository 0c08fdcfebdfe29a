//! Crate docs.
use std::collections::HashMap;

/// A point.
#[derive(Debug, Clone)]
/// Second line.
pub struct Point<T> {
    /// X coordinate.
    pub x: T,
    pub(crate) y: HashMap<String,
        u32>,
    z: Vec<T>,
}

pub union Bits {
    a: u32,
}

pub(crate) enum Shape {
    Circle { r: f64 },
    Square,
}

pub trait Draw: Clone + Send {
    fn draw(&self);
    fn area(&self) -> f64 {
        0.0
    }
}

trait Hidden {
    fn secret();
}

impl<T> Point<T> {
    pub fn new(x: T, y: u32) -> Self {
        todo!()
    }
    fn private_helper(&self) {}
}

impl Draw for Point<u8> {
    fn draw(&self) {}
}

pub mod shapes {
    pub const MAX: usize = 10;
    static COUNT: [u8; 4] = [0; 4];
    pub type Map = HashMap<String, u32>;
}

#[macro_export]
macro_rules! square {
    ($x:expr) => { $x * $x };
}

macro_rules! local {
    () => {};
}

extern "C" {
    fn abs(x: i32) -> i32;
    static errno: i32;
}

pub(super) fn run<T: Clone>(t: T) -> Vec<T> where T: Copy {
    vec![t]
}
